'use strict';
// Capture behaviour that needs a process of its own: callbacks that throw (uncaught exceptions),
// bridges collected while capturing, and a device that overruns.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn, spawnSync } = require('node:child_process');
const { alsaWorldDir } = require('./helpers/alsa_world');
const { addonPath } = require('./helpers/addon');

const devicesWorld = path.join(alsaWorldDir(), 'devices.conf');
const prelude = `const { KelvraBridge } = require(${JSON.stringify(addonPath)});`;

function runChild(source, { world = devicesWorld, args = [] } = {}) {
  return spawnSync(process.execPath, [...args, '-e', prelude + source], {
    env: { ...process.env, ALSA_CONFIG_PATH: world },
    encoding: 'utf8',
    timeout: 60000,
  });
}

test('a callback that throws raises one uncaught exception per chunk and capture goes on', () => {
  const r = runChild(`
    let uncaught = 0, calls = 0;
    const bridge = new KelvraBridge({ device: { id: 'alsa:kt_file_in' }, framesPerBuffer: 64 });
    process.on('uncaughtException', (e) => {
      if (e.message !== 'thrown from the callback ' + uncaught) throw new Error('unexpected: ' + e.message);
      uncaught++;
      if (uncaught === 20) {
        bridge.stop();
        setImmediate(() => process.stdout.write(JSON.stringify({ uncaught, calls, open: bridge.isOpen })));
      }
    });
    bridge.start(() => {
      calls++;
      if (uncaught < 20) throw new Error('thrown from the callback ' + (calls - 1));
    });
  `);
  assert.equal(r.status, 0, r.stderr);
  const out = JSON.parse(r.stdout);
  assert.equal(out.uncaught, 20);
  assert.ok(out.calls >= 20);
  assert.equal(out.open, false);
});

test('a bridge collected while capturing releases its device and lets the process end', () => {
  for (const device of ['alsa:default', 'alsa:kt_file_in']) {
    const r = runChild(
      `
      let chunks = 0, collected = false;
      const registry = new FinalizationRegistry(() => { collected = true; });
      (() => {
        // Periods of 100 ms; the paced default device is patient, so a late first read does not overrun.
        const bridge = new KelvraBridge({ device: { id: ${JSON.stringify(device)} }, framesPerBuffer: 1600 });
        bridge.start(() => { chunks++; });
        registry.register(bridge, 0);
      })();
      // Wait for the first chunk, then drop the bridge. Nothing else keeps the loop alive: once the
      // finalizer has released the stream, the worker ends and releases the thread-safe function.
      (function waitForChunk() {
        if (chunks === 0) return setTimeout(waitForChunk, 1);
        (function collect() {
          globalThis.gc();
          if (!collected) return setTimeout(collect, 1);
          process.on('exit', () => process.stdout.write(JSON.stringify({ collected, chunks: chunks > 0 })));
        })();
      })();
    `,
      { args: ['--expose-gc'] },
    );
    assert.equal(r.error, undefined, `${device}: the process did not end (${r.error}); stderr: ${r.stderr}`);
    assert.equal(r.status, 0, `${device}: ${r.stderr}`);
    assert.deepEqual(JSON.parse(r.stdout), { collected: true, chunks: true });
  }
});

test('an overrun writes one stderr line, silences the session until stop(), and a new start delivers again', async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kelvra-xrun-'));
  const world = path.join(dir, 'xrun.conf');
  fs.writeFileSync(
    world,
    `pcm_type.kelvratest { lib "${path.join(alsaWorldDir(), 'libasound_module_pcm_kelvratest.so')}" }
pcm.default {
  type kelvratest
  patient true
  capture_ramp true
  formats [ "FLOAT_LE" ]
  channels [ 2 ]
  xrun_after 4
}
`,
  );
  const source = `
    const bridge = new KelvraBridge({ sampleRate: 48000, channels: 2, framesPerBuffer: 2400 });
    let chunks = 0;
    bridge.start(() => { chunks++; });
    process.on('message', () => {
      // The parent saw the stream-error line. Give a silenced session the time of several periods
      // to prove that nothing more arrives.
      const atLine = chunks;
      const open = bridge.isOpen;
      let again = '';
      try { bridge.start(() => {}); } catch (e) { again = e.message; }
      setTimeout(() => {
        const later = chunks;
        bridge.stop();
        let second = 0;
        bridge.start(() => {
          if (++second === 1) {
            bridge.stop();
            process.send({ atLine, later, open, again, second });
            process.disconnect();
          }
        });
      }, 500);
    });
  `;
  const child = spawn(process.execPath, ['-e', prelude + source], {
    env: { ...process.env, ALSA_CONFIG_PATH: world },
    stdio: ['ignore', 'ignore', 'pipe', 'ipc'],
  });
  const line = 'kelvra: audio stream error: Buffer underrun/overrun occurred.\n';
  let stderr = '';
  let told = false;
  const result = new Promise((resolve) => child.on('message', resolve));
  const exited = new Promise((resolve) => child.on('exit', resolve));
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (d) => {
    stderr += d;
    if (!told && stderr.includes(line)) {
      told = true;
      child.send('xrun');
    }
  });
  const timer = setTimeout(() => child.kill(), 60000);
  const out = await Promise.race([result, exited.then(() => null)]);
  clearTimeout(timer);
  await exited;
  fs.rmSync(dir, { recursive: true, force: true });
  assert.ok(out, `no result from the child; stderr: ${stderr}`);
  assert.ok(stderr.startsWith(line), stderr);
  assert.equal(out.open, true);
  assert.equal(out.again, 'audio stream is already running. Call stop() first.');
  assert.ok(out.atLine >= 1 && out.atLine <= 5, `chunks before the overrun: ${out.atLine}`);
  assert.ok(out.later - out.atLine <= 1, `chunks after the overrun: ${out.later - out.atLine}`);
  assert.equal(out.second, 1);
});

test('terminating worker threads that are capturing tears everything down cleanly', () => {
  const r = runChild(`
    const { Worker } = require('node:worker_threads');
    const src = \`
      const { parentPort } = require('node:worker_threads');
      const { KelvraBridge } = require(\${JSON.stringify(${JSON.stringify(addonPath)})});
      const keep = [];
      for (const id of ['alsa:kt_file_in', 'alsa:default']) {
        const b = new KelvraBridge({ device: { id }, framesPerBuffer: 64 });
        let n = 0;
        b.start(() => { if (++n === 3) parentPort.postMessage('flowing'); });
        keep.push(b);
      }
    \`;
    (async () => {
      for (let i = 0; i < 10; i++) {
        const w = new Worker(src, { eval: true });
        // Two bridges each say 'flowing'; the first is enough: chunks are in flight.
        await new Promise((resolve) => w.once('message', resolve));
        await w.terminate();
      }
      process.stdout.write('done');
    })();
  `);
  assert.equal(r.error, undefined, String(r.error));
  assert.equal(r.status, 0, r.stderr);
  assert.equal(r.stdout, 'done');
});
