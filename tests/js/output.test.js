'use strict';
// KelvraOutputBridge's synchronous members against paced devices that record what they play:
// the lazy open, bit-exact playback in both formats, the drain, stop and reopen, the blocking
// write on a full queue, stream errors, open failures and the unwrap of a wrong `this`.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const { spawnSync } = require('node:child_process');
const { useOutputWorld, readSink, waitFor } = require('./output_world');

const world = useOutputWorld();
const { addonPath } = require('./helpers/addon');
const { KelvraBridge, KelvraOutputBridge } = require(addonPath);

const MONO = 'Out Mono Sink';
const PERIOD = world.periodFrames;

// The played audio as raw 32-bit words (so NaN payloads compare too), silence left out: the
// device plays silence before and after what was written, and between writes whenever the queue
// ran dry at a period's edge. Test audio never holds a zero sample.
function playedWords(file) {
  const samples = readSink(file);
  return new Uint32Array(samples.buffer, samples.byteOffset, samples.length).filter((w) => w !== 0);
}

function wordsOf(floats) {
  return new Uint32Array(Float32Array.from(floats).buffer);
}

// Distinct, never-zero samples, exact as int16 and as float.
function ramp(count, start = 1) {
  return Array.from({ length: count }, (_, i) => ((start + i) % 30000 + 1) / 32768);
}

function int16Buffer(values) {
  const b = Buffer.alloc(values.length * 2);
  values.forEach((v, i) => b.writeInt16LE(Math.round(v * 32768), i * 2));
  return b;
}

function float32Buffer(values) {
  return Buffer.from(Float32Array.from(values).buffer);
}

function assertClosed(fn) {
  assert.throws(fn, (e) => e.message === 'Speaker stream is closed' && e.code === 'GenericFailure');
}

test('empty writes open nothing', () => {
  fs.rmSync(world.sinks.mono, { force: true });
  const bridge = new KelvraOutputBridge({ device: MONO });
  assert.equal(bridge.write(Buffer.alloc(0)), undefined);
  assert.equal(bridge.isPlaying, false);
  bridge.drain(); // no session: returns at once
  assert.equal(bridge.stop(), undefined);
  assert.equal(bridge.stop(), undefined);
  assert.equal(fs.existsSync(world.sinks.mono), false, 'the device was opened');
});

test('a buffer too short for one sample opens the device and plays only silence', () => {
  for (const [format, bytes] of [['int16', 1], ['float32', 1], ['float32', 3]]) {
    const bridge = new KelvraOutputBridge({ device: MONO, format });
    assert.equal(bridge.write(Buffer.from([0x7f, 0x7f, 0x7f].slice(0, bytes))), undefined);
    assert.equal(bridge.isPlaying, true, `${format}, ${bytes} byte(s)`);
    bridge.drain();
    // Still playing (silence) once everything written has been played.
    assert.equal(bridge.isPlaying, true);
    bridge.stop();
    assert.equal(bridge.isPlaying, false);
    assert.equal(playedWords(world.sinks.mono).length, 0, `${format}, ${bytes} byte(s) played something`);
  }
});

test('written audio reaches the device bit for bit, in order, across chunk and period edges', async (t) => {
  const cases = [
    {
      name: 'int16, chunks shorter and longer than a period',
      format: 'int16',
      chunks: [ramp(300, 1), ramp(PERIOD * 2 + 17, 400), ramp(1, 5000), ramp(PERIOD, 7000)],
      toBuffer: int16Buffer,
      extremes: [[-1.0, 0.999969482421875, 1 / 32768]],
    },
    {
      name: 'float32 with NaN payloads and infinities',
      format: 'float32',
      chunks: [[0.5, NaN, -Infinity, Infinity, -0.25], ramp(PERIOD * 3, 9)],
      toBuffer: float32Buffer,
    },
  ];
  for (const c of cases) {
    await t.test(c.name, () => {
      const bridge = new KelvraOutputBridge({ device: MONO, format: c.format });
      const expected = [];
      for (const chunk of [...c.chunks, ...(c.extremes || [])]) {
        bridge.write(c.toBuffer(chunk));
        expected.push(...chunk);
      }
      bridge.drain();
      bridge.stop(); // joins the device's worker: every played period is in the file
      const played = playedWords(world.sinks.mono);
      const want = wordsOf(expected);
      assert.deepEqual(played, want);
    });
  }

  await t.test('a float32 NaN payload is kept bit for bit', () => {
    const bridge = new KelvraOutputBridge({ device: MONO, format: 'float32' });
    const words = new Uint32Array([0x3f000000, 0x7fc12345, 0xffa00001, 0x3e800000]);
    // Seven bytes of the last word: its three bytes are ignored.
    bridge.write(Buffer.concat([Buffer.from(words.buffer), Buffer.from([1, 2, 3])]));
    bridge.drain();
    bridge.stop();
    assert.deepEqual(playedWords(world.sinks.mono), words);
  });

  await t.test('two channels stay interleaved', () => {
    const bridge = new KelvraOutputBridge({ device: 'Out Stereo Sink', channels: 2, format: 'float32' });
    const frames = ramp(PERIOD * 3, 3);
    bridge.write(float32Buffer(frames));
    bridge.drain();
    bridge.stop();
    assert.deepEqual(playedWords(world.sinks.stereo), wordsOf(frames));
  });
});

test('a drain returns once the device has taken everything before it, without stop()', async () => {
  const bridge = new KelvraOutputBridge({ device: MONO, format: 'float32' });
  const audio = ramp(PERIOD * 4 + 5);
  bridge.write(float32Buffer(audio));
  bridge.drain();
  // The last samples are in the period being written when drain() returns.
  await waitFor(() => playedWords(world.sinks.mono).length >= audio.length, 'the drained audio to be recorded');
  assert.deepEqual(playedWords(world.sinks.mono), wordsOf(audio));
  assert.equal(bridge.isPlaying, true);
  bridge.stop();
});

test('stop discards queued audio, and the next write opens a new session', () => {
  const bridge = new KelvraOutputBridge({ device: MONO, format: 'float32' });
  for (let i = 0; i < 10; i++) bridge.write(float32Buffer(ramp(PERIOD)));
  bridge.stop();
  assert.equal(bridge.isPlaying, false);
  const after = playedWords(world.sinks.mono).length;
  assert.ok(after < 10 * PERIOD, 'stop() waited for the queue instead of discarding it');

  const second = ramp(PERIOD + 3, 20000);
  bridge.write(float32Buffer(second));
  assert.equal(bridge.isPlaying, true);
  bridge.drain(); // waits for its own marker on the new session's counters
  bridge.stop();
  assert.deepEqual(playedWords(world.sinks.mono), wordsOf(second));
});

test('a write while 32 chunks wait blocks until the device takes one', () => {
  const bridge = new KelvraOutputBridge({ device: MONO, format: 'float32' });
  const chunks = 40;
  const started = process.hrtime.bigint();
  for (let i = 0; i < chunks; i++) bridge.write(float32Buffer(ramp(PERIOD, i * PERIOD)));
  const elapsedMs = Number(process.hrtime.bigint() - started) / 1e6;
  // Write 40 can return only once 8 chunks have been taken: two at the start (the device buffer
  // holds two periods), then one per 50 ms period. A lower bound cannot fail on a slow machine.
  assert.ok(elapsedMs >= 250, `40 one-period writes returned after ${elapsedMs} ms`);
  bridge.drain();
  bridge.stop();
  const want = wordsOf(Array.from({ length: chunks }, (_, i) => ramp(PERIOD, i * PERIOD)).flat());
  assert.deepEqual(playedWords(world.sinks.mono), want);
});

test('after a stream error the session plays silence, writes fail and stop() reopens', async () => {
  for (const device of ['Out Xrun', 'Out Write Fail']) {
    const bridge = new KelvraOutputBridge({ device, format: 'int16' });
    bridge.write(int16Buffer(ramp(PERIOD)));
    await waitFor(() => !bridge.isPlaying, `${device}: the stream error`);
    assertClosed(() => bridge.write(int16Buffer([0.5])));
    await assert.rejects(bridge.writeAsync(int16Buffer([0.5])), { message: 'Speaker stream is closed', code: 'GenericFailure' });
    assert.equal(bridge.write(Buffer.alloc(0)), undefined);
    assert.equal(bridge.write(Buffer.from([1])), undefined, 'no whole sample: nothing to refuse');
    assert.equal(await bridge.writeAsync(Buffer.from([1])), undefined, 'the same on the thread pool');
    bridge.drain(); // returns after sending its marker
    await bridge.drainAsync();
    assert.equal(bridge.isPlaying, false);
    bridge.stop();
    bridge.write(int16Buffer(ramp(10)));
    assert.equal(bridge.isPlaying, true, `${device}: a write after stop() opens a new stream`);
    bridge.stop();
  }
});

test('a stream error prints one line on standard error, also when the fault lasts', async (t) => {
  // Out Write Burst fails eight writes in a row, then plays again: the child waits until the sink
  // has grown past the failures, so every retry was made before it stops.
  const cases = [
    ['Out Xrun', 'kelvra: audio output error: Buffer underrun/overrun occurred.'],
    [
      'Out Write Burst',
      "kelvra: audio output error: A backend-specific error has occurred: ALSA function 'snd_pcm_writei' failed with error 'I/O error (5)'",
    ],
  ];
  for (const [device, line] of cases) {
    await t.test(device, () => {
      const child = `
        const fs = require('node:fs');
        const { KelvraOutputBridge } = require(${JSON.stringify(addonPath)});
        const sink = ${JSON.stringify(world.sinks.burst)};
        const played = () => (fs.existsSync(sink) ? fs.statSync(sink).size / 4 : 0);
        const b = new KelvraOutputBridge({ device: ${JSON.stringify(device)} });
        b.write(Buffer.alloc(64));
        const deadline = Date.now() + 20000;
        const poll = () => {
          const done = !b.isPlaying && (${JSON.stringify(device)} !== 'Out Write Burst' || played() >= 6 * ${PERIOD});
          if (done) { b.stop(); return; }
          if (Date.now() > deadline) { console.log('no error'); process.exit(1); }
          setTimeout(poll, 5);
        };
        poll();
      `;
      const r = spawnSync(process.execPath, ['-e', child], { env: process.env, encoding: 'utf8', timeout: 30000 });
      assert.equal(r.status, 0, r.stdout + r.stderr);
      const lines = r.stderr.split('\n').filter((l) => l.startsWith('kelvra: '));
      assert.deepEqual(lines, [line], r.stderr);
    });
  }
});

test('a failed open throws, leaves the bridge closed and is tried again', () => {
  const bridge = new KelvraOutputBridge({ device: 'Out S16 Only' });
  for (let attempt = 0; attempt < 2; attempt++) {
    assert.throws(() => bridge.write(Buffer.alloc(4)), {
      message:
        "Failed to open audio stream: A backend-specific error has occurred: Sample format 'f32' is not supported by hardware in any endianness",
      code: 'GenericFailure',
    });
    assert.equal(bridge.isPlaying, false);
  }
  assert.throws(() => bridge.writeAsync(Buffer.alloc(4)), { code: 'GenericFailure' });
  bridge.drain();
  bridge.stop();
});

test('write takes any ArrayBuffer view and plays the bytes it views; anything else opens nothing', async (t) => {
  // Every kind of view plays its own bytes only: the ArrayBuffer around them holds other samples.
  const samples = ramp(PERIOD + 3, 11);
  const views = {
    'a Uint8Array': (ab, at, bytes) => new Uint8Array(ab, at, bytes),
    'a Float32Array': (ab, at, bytes) => new Float32Array(ab, at, bytes / 4),
    'an Int16Array': (ab, at, bytes) => new Int16Array(ab, at, bytes / 2),
    'a DataView': (ab, at, bytes) => new DataView(ab, at, bytes),
  };
  for (const [name, view] of Object.entries(views)) {
    await t.test(name, () => {
      const words = wordsOf(samples);
      const ab = new ArrayBuffer(words.byteLength + 16);
      new Uint32Array(ab).fill(0x3f400000);
      new Uint32Array(ab, 8, words.length).set(words);
      const bridge = new KelvraOutputBridge({ device: MONO, format: 'float32' });
      assert.equal(bridge.write(view(ab, 8, words.byteLength)), undefined);
      bridge.drain();
      bridge.stop();
      assert.deepEqual(playedWords(world.sinks.mono), words);
    });
  }

  // A value that is not a view fails the reference (not an object) or the view read (an object).
  const refused = [
    [undefined, 'Failed to create reference from Buffer'],
    [null, 'Failed to create reference from Buffer'],
    ['abc', 'Failed to create reference from Buffer'],
    [42, 'Failed to create reference from Buffer'],
    [{}, 'Failed to get Buffer pointer and length'],
    [[1, 2], 'Failed to get Buffer pointer and length'],
    [new ArrayBuffer(8), 'Failed to get Buffer pointer and length'],
    [new SharedArrayBuffer(8), 'Failed to get Buffer pointer and length'],
  ];
  await t.test('other values', () => {
    const bridge = new KelvraOutputBridge({ device: MONO });
    for (const [bad, message] of refused) {
      const what = Object.prototype.toString.call(bad);
      assert.throws(() => bridge.write(bad), { message, code: 'InvalidArg' }, what);
      assert.throws(() => bridge.writeAsync(bad), { message, code: 'InvalidArg' }, what);
    }
    assert.equal(bridge.isPlaying, false);
  });
});

test('members on a wrong `this` are refused before any argument is read', () => {
  const proto = KelvraOutputBridge.prototype;
  const isPlaying = Object.getOwnPropertyDescriptor(proto, 'isPlaying').get;
  const unwrapError = {
    message: 'Failed to unwrap exclusive reference of `KelvraOutputBridge` type from napi value',
    code: 'InvalidArg',
  };
  for (const self of [{}, new KelvraBridge(), Object.create(proto)]) {
    assert.throws(() => isPlaying.call(self), unwrapError);
    // The host checks a method's receiver against the class before our callback runs, so a
    // foreign `this` is refused there with its own TypeError, whatever the arguments.
    for (const name of ['write', 'writeAsync', 'drain', 'drainAsync', 'stop']) {
      assert.throws(() => proto[name].call(self, 'not a buffer'), TypeError, name);
    }
  }
  // A subclass instance is a real bridge and passes.
  class Sub extends KelvraOutputBridge {}
  const sub = new Sub({ device: MONO });
  assert.equal(isPlaying.call(sub), false);
  assert.equal(proto.write.call(sub, Buffer.alloc(0)), undefined);
});

test('a bridge collected while playing releases its device', () => {
  const child = `
    const fs = require('node:fs');
    const { KelvraOutputBridge } = require(${JSON.stringify(addonPath)});
    const sink = ${JSON.stringify(world.sinks.mono)};
    const size = () => fs.statSync(sink).size;
    const registry = new FinalizationRegistry(() => {});
    (() => {
      const b = new KelvraOutputBridge({ device: ${JSON.stringify(MONO)} });
      b.write(Buffer.alloc(1600));
      registry.register(b, 0);
    })();
    (async () => {
      const deadline = Date.now() + 20000;
      // Once the finalizer has released the stream the recording stops growing.
      for (;;) {
        globalThis.gc();
        await new Promise(setImmediate);
        const before = size();
        await new Promise((r) => setTimeout(r, 200));
        if (size() === before) break;
        if (Date.now() > deadline) { console.log('still playing'); process.exit(1); }
      }
    })();
  `;
  const r = spawnSync(process.execPath, ['--expose-gc', '-e', child], { env: process.env, encoding: 'utf8', timeout: 60000 });
  assert.equal(r.status, 0, r.stdout + r.stderr);
});
