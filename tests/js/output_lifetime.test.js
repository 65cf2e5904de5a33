'use strict';
// Waits for audio against the end of their bridge and of their environment: a collected bridge
// settles its pending drain, and leaving an environment (process.exit() on the main thread or in a
// worker, worker.terminate(), the main thread's exit while workers stream) waits neither for pool
// work of writeAsync and drainAsync nor for a worker's JavaScript thread blocked in drain() or
// write(). Each case runs in a child process of its own; every one queues far more audio than its
// bound would let play.
const test = require('node:test');
const assert = require('node:assert/strict');
const { useOutputWorld } = require('./output_world');

useOutputWorld(); // sets ALSA_CONFIG_PATH, which the children inherit
const { addonPath } = require('./helpers/addon');
const { runNodeChild } = require('./helpers/child');

const MONO = 'Out Mono Sink';
const BOUND_MS = 20000; // over a minute of audio is queued in each case

// Child code: a bridge with 33 two-second chunks written (one in the device, 32 queued), four
// writeAsync calls waiting for room and a drainAsync waiting for all of it; a capture session left
// running beside it. `ready()` runs once the writers are waiting.
const streaming = (ready) => `
  const { KelvraBridge, KelvraOutputBridge } = require(${JSON.stringify(addonPath)});
  const out = new KelvraOutputBridge({ device: ${JSON.stringify(MONO)}, format: 'float32' });
  const chunk = Buffer.from(new Float32Array(32000).fill(0.25).buffer);
  for (let i = 0; i < 33; i++) out.write(chunk);
  const pending = [];
  for (let i = 0; i < 4; i++) pending.push(out.writeAsync(chunk).catch(() => {}));
  pending.push(out.drainAsync());
  const capture = new KelvraBridge();
  capture.start(() => {});
  setTimeout(() => { ${ready} }, 300);
`;

test('leaving an environment does not wait for queued audio', async (t) => {
  const inWorker = (workerReady, parent) => `
    const { Worker } = require('node:worker_threads');
    const w = new Worker(${'`'}${streaming(workerReady).replace(/`/g, '\\`')}${'`'}, { eval: true });
    ${parent}
  `;
  const cases = [
    { name: 'process.exit() on the main thread', source: streaming('process.exit(0);') },
    {
      name: 'process.exit() in a worker',
      source: inWorker('process.exit(0);', `w.on('exit', (code) => { console.log('worker exit', code); });`),
    },
    {
      name: 'worker.terminate()',
      source: inWorker(
        `require('node:worker_threads').parentPort.postMessage('ready');`,
        `w.once('message', async () => { await w.terminate(); console.log('terminated'); process.exit(0); });`,
      ),
    },
    {
      name: 'process.exit() on the main thread while a worker streams',
      source: inWorker(`require('node:worker_threads').parentPort.postMessage('ready');`, `w.once('message', () => process.exit(0));`),
    },
  ];
  // One after the other: four streaming children at once would load the machine enough to make
  // the paced devices of suites running beside this one underrun.
  for (const c of cases) {
    const r = await runNodeChild(c.source);
    await t.test(c.name, () => {
      assert.equal(r.status, 0, `status ${r.status} signal ${r.signal}: ${r.output}`);
      assert.ok(r.ms < BOUND_MS, `took ${r.ms} ms: ${r.output}`);
    });
  }
});

test("a worker whose JavaScript thread is blocked in drain() or write() leaves without waiting for the audio", async (t) => {
  // Two minutes of audio go into the device at once (the first period takes the chunk), and the
  // worker blocks right after telling the main thread, which leaves 300 ms later: in drain(), for
  // all of it, or in a write() to a full queue, for the device to finish the long chunk.
  const worker = (block) => `
    const { parentPort } = require('node:worker_threads');
    const { KelvraOutputBridge } = require(${JSON.stringify(addonPath)});
    const out = new KelvraOutputBridge({ device: ${JSON.stringify(MONO)}, format: 'float32' });
    out.write(Buffer.from(new Float32Array(16000 * 120).fill(0.25).buffer));
    const short = Buffer.from(new Float32Array(16).fill(0.25).buffer);
    ${block}
  `;
  const blocks = {
    'drain()': `parentPort.postMessage('ready'); out.drain();`,
    'write() to a full queue': `for (let i = 0; i < 32; i++) out.write(short); parentPort.postMessage('ready'); out.write(short);`,
  };
  const leaves = {
    'worker.terminate()': `await w.terminate(); console.log('terminated'); process.exit(0);`,
    'process.exit() on the main thread': `process.exit(0);`,
  };
  for (const [blockName, block] of Object.entries(blocks)) {
    for (const [leaveName, leave] of Object.entries(leaves)) {
      const r = await runNodeChild(`
        const { Worker } = require('node:worker_threads');
        const w = new Worker(${JSON.stringify(worker(block))}, { eval: true });
        w.once('message', () => setTimeout(async () => { ${leave} }, 300));
      `);
      await t.test(`${leaveName} while in ${blockName}`, () => {
        assert.equal(r.status, 0, `status ${r.status} signal ${r.signal}: ${r.output}`);
        assert.ok(r.ms < BOUND_MS, `took ${r.ms} ms: ${r.output}`);
        if (leaveName === 'worker.terminate()') assert.match(r.output, /terminated/);
      });
    }
  }
});

test('a collected bridge settles its pending drain, and the process then exits at once', async () => {
  const source = `
    const { KelvraOutputBridge } = require(${JSON.stringify(addonPath)});
    function say(buf) {
      const o = new KelvraOutputBridge({ device: ${JSON.stringify(MONO)}, format: 'float32' });
      o.write(buf);
      return o.drainAsync();
    }
    let settled = false;
    say(Buffer.from(new Float32Array(16000 * 40).fill(0.25).buffer)).then(() => { settled = true; });
    (async () => {
      const deadline = Date.now() + 20000;
      while (!settled) {
        if (Date.now() > deadline) { console.log('the drain did not settle'); process.exit(3); }
        globalThis.gc();
        await new Promise((r) => setTimeout(r, 20));
      }
      console.log('settled');
      process.exit(0);
    })();
  `;
  const r = await runNodeChild(source, { flags: ['--expose-gc'] });
  assert.equal(r.status, 0, `status ${r.status} signal ${r.signal}: ${r.output}`);
  assert.match(r.output, /settled/);
  assert.ok(r.ms < 25000, `took ${r.ms} ms`);
});
