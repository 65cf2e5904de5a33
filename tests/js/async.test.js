'use strict';
// The Promise-returning methods: openAsync on both classes, writeAsync and drainAsync. What is
// thrown at once and what rejects, real instances from openAsync, the task's own copy of written
// bytes, a drain behind pending writes, and writes and drains that meet stop() on the thread pool.
// The pool is sized explicitly: one test fills it to hold a write back until after stop().
process.env.UV_THREADPOOL_SIZE = '4';
const POOL_THREADS = 4;

const test = require('node:test');
const assert = require('node:assert/strict');
const { useOutputWorld, readSink } = require('./output_world');

const world = useOutputWorld();
const { addonPath } = require('./helpers/addon');
const { KelvraBridge, KelvraOutputBridge } = require(addonPath);

const MONO = 'Out Mono Sink';
const PERIOD = world.periodFrames;
const closed = { message: 'Speaker stream is closed', code: 'GenericFailure' };

function float32Buffer(values) {
  return Buffer.from(Float32Array.from(values).buffer);
}
function ramp(count, start = 1) {
  return Array.from({ length: count }, (_, i) => ((start + i) % 30000 + 1) / 32768);
}
function playedWords(file) {
  const s = readSink(file);
  return new Uint32Array(s.buffer, s.byteOffset, s.length).filter((w) => w !== 0);
}

test('openAsync resolves with real instances built from the defaults', async () => {
  for (const [cls, flag] of [[KelvraBridge, 'isOpen'], [KelvraOutputBridge, 'isPlaying']]) {
    for (const args of [[], [undefined], [null], [{}]]) {
      const promise = cls.openAsync(...args);
      assert.ok(promise instanceof Promise);
      const bridge = await promise;
      assert.ok(bridge instanceof cls, `${cls.name}.openAsync(${args.map(String)})`);
      assert.equal(bridge[flag], false);
      assert.equal(bridge.stop(), undefined);
    }
  }
  const output = await KelvraOutputBridge.openAsync({ device: MONO, format: 'float32' });
  for (const name of ['write', 'writeAsync', 'drain', 'drainAsync', 'stop']) assert.equal(typeof output[name], 'function');
  output.write(float32Buffer([0.5]));
  assert.equal(output.isPlaying, true);
  output.stop();
});

test('two openAsync calls in a row give independent instances', async () => {
  const [a, b] = await Promise.all([
    KelvraOutputBridge.openAsync({ device: MONO }),
    KelvraOutputBridge.openAsync({ device: MONO }),
  ]);
  assert.notEqual(a, b);
  a.write(Buffer.alloc(4));
  assert.equal(a.isPlaying, true);
  assert.equal(b.isPlaying, false);
  a.stop();
  const [c1, c2] = await Promise.all([KelvraBridge.openAsync(), KelvraBridge.openAsync()]);
  assert.notEqual(c1, c2);
});

test('openAsync reads its options before it returns', async () => {
  let reads = 0;
  const options = {
    format: 'float32',
    get device() {
      reads++;
      return reads === 1 ? MONO : 'Out S16 Only';
    },
  };
  const promise = KelvraOutputBridge.openAsync(options);
  assert.equal(reads, 1);
  options.format = 'int16';
  const bridge = await promise;
  assert.equal(reads, 1);
  // Built for the mono sink in float32: the later answers would have failed to open or read int16.
  bridge.write(float32Buffer([0.25, 0.5]));
  bridge.drain();
  bridge.stop();
  assert.deepEqual(playedWords(world.sinks.mono), new Uint32Array(Float32Array.from([0.25, 0.5]).buffer));
});

test('openAsync: conversion errors throw at once, resolution errors reject', async () => {
  for (const cls of [KelvraBridge, KelvraOutputBridge]) {
    const optionsName = cls === KelvraBridge ? 'KelvraOptions' : 'KelvraOutputOptions';
    assert.throws(() => cls.openAsync({ sampleRate: 'fast' }), (e) => {
      return e.code === 'NumberExpected' && e.message.endsWith(` on ${optionsName}.sampleRate`);
    });
    await assert.rejects(cls.openAsync({ sampleRate: 500 }), {
      message: 'sample rate must be between 1000 and 384000',
      code: 'InvalidArg',
    });
    await assert.rejects(cls.openAsync({ device: 'no such device anywhere' }), { code: 'InvalidArg' });
  }
  await assert.rejects(KelvraBridge.openAsync({ vadMode: 'silero' }), {
    message: "modelPath is required when vadMode is 'silero'",
    code: 'InvalidArg',
  });
});

test('openAsync through a subclass gives an instance of the base class', async () => {
  class Speaker extends KelvraOutputBridge {}
  class Mic extends KelvraBridge {}
  const speaker = await Speaker.openAsync();
  const mic = await Mic.openAsync();
  assert.equal(Object.getPrototypeOf(speaker), KelvraOutputBridge.prototype);
  assert.equal(Object.getPrototypeOf(mic), KelvraBridge.prototype);
  assert.equal(speaker.isPlaying, false);
  assert.equal(mic.isOpen, false);
});

test('writeAsync: bad arguments throw at once and open nothing; empty and short buffers resolve', async () => {
  const bridge = new KelvraOutputBridge({ device: MONO, format: 'float32' });
  assert.throws(() => bridge.writeAsync({}), { message: 'Failed to get Buffer pointer and length', code: 'InvalidArg' });
  for (const bad of [undefined, 'abc', 7]) {
    assert.throws(() => bridge.writeAsync(bad), (e) =>
      ['Failed to create reference from Buffer', 'Failed to get Buffer pointer and length'].includes(e.message));
  }
  assert.equal(bridge.isPlaying, false);
  assert.equal(await bridge.writeAsync(Buffer.alloc(0)), undefined);
  assert.equal(bridge.isPlaying, false);
  assert.equal(await bridge.drainAsync(), undefined, 'never written: resolves without waiting');
  assert.equal(await bridge.writeAsync(Buffer.from([1, 2, 3])), undefined);
  assert.equal(bridge.isPlaying, true, 'three bytes open the stream and queue nothing');
  bridge.stop();
});

test('writeAsync plays its own copy of the bytes', async () => {
  const bridge = new KelvraOutputBridge({ device: MONO, format: 'float32' });
  const audio = ramp(PERIOD * 2 + 11);
  const buffer = float32Buffer(audio);
  const written = bridge.writeAsync(buffer);
  buffer.fill(0x11); // changed right after the call returned
  await written;
  await bridge.drainAsync();
  bridge.stop();
  assert.deepEqual(playedWords(world.sinks.mono), new Uint32Array(Float32Array.from(audio).buffer));
});

test('awaited writeAsync calls play in order', async () => {
  const bridge = await KelvraOutputBridge.openAsync({ device: MONO, format: 'float32' });
  const chunks = Array.from({ length: 12 }, (_, i) => ramp(PERIOD / 2 + i, i * 1000));
  for (const c of chunks) await bridge.writeAsync(float32Buffer(c));
  await bridge.drainAsync();
  bridge.stop();
  assert.deepEqual(playedWords(world.sinks.mono), new Uint32Array(Float32Array.from(chunks.flat()).buffer));
});

test('pool work that meets stop(): pending drains resolve, a later write rejects', async () => {
  // Hold every pool thread in a drain of a long chunk, so the write below can only run after stop().
  const holder = new KelvraOutputBridge({ device: 'Out Stereo Sink', channels: 2, format: 'float32' });
  holder.write(float32Buffer(new Array(2 * 16000 * 30).fill(0.125))); // 30 s of audio
  const drains = Array.from({ length: POOL_THREADS }, () => holder.drainAsync());

  const bridge = new KelvraOutputBridge({ device: MONO, format: 'float32' });
  const write = bridge.writeAsync(float32Buffer(ramp(100)));
  assert.equal(bridge.isPlaying, true, 'the lazy open runs in the call');
  const rejected = assert.rejects(write, closed);
  bridge.stop();
  bridge.write(float32Buffer(ramp(10, 5000))); // a new session meanwhile: the old task must not reach it

  holder.stop();
  assert.deepEqual(await Promise.all(drains), new Array(POOL_THREADS).fill(undefined));
  await rejected;
  bridge.drain();
  bridge.stop();
  assert.deepEqual(playedWords(world.sinks.mono), new Uint32Array(Float32Array.from(ramp(10, 5000)).buffer));
});

test('a drainAsync made before the first write does not wait for that write', async () => {
  // Every pool thread waits in a drain of a long chunk, so the drain below runs only after the write.
  const holder = new KelvraOutputBridge({ device: 'Out Stereo Sink', channels: 2, format: 'float32' });
  holder.write(float32Buffer(new Array(2 * 16000 * 30).fill(0.125)));
  const held = Array.from({ length: POOL_THREADS }, () => holder.drainAsync());

  const bridge = new KelvraOutputBridge({ device: MONO, format: 'float32' });
  const drain = bridge.drainAsync(); // no stream yet, so nothing to wait for
  const audio = ramp(16000 * 5); // five seconds
  bridge.write(float32Buffer(audio));
  holder.stop();
  await Promise.all(held);
  assert.equal(await drain, undefined);
  const played = playedWords(world.sinks.mono).length;
  bridge.stop();
  assert.ok(played < audio.length / 2, `the drain waited until ${played} of ${audio.length} samples had played`);
});

test('a drain() made while writeAsync calls are pending returns once they have played', async () => {
  // Every pool thread waits in a drain of the holder's second of audio, so the writes below are
  // still pending when drain() is called.
  const holder = new KelvraOutputBridge({ device: 'Out Stereo Sink', channels: 2, format: 'float32' });
  holder.write(float32Buffer(new Array(2 * 16000).fill(0.125)));
  const held = Array.from({ length: POOL_THREADS }, () => holder.drainAsync());

  const bridge = new KelvraOutputBridge({ device: MONO, format: 'float32' });
  const chunks = [ramp(16000, 1), ramp(8000, 20000)]; // a second and a half
  const writes = chunks.map((c) => bridge.writeAsync(float32Buffer(c)));
  bridge.drain();
  // The drain returns once the device has taken its marker, with the last period in flight.
  const played = playedWords(world.sinks.mono).length;
  const total = chunks.flat().length;
  assert.ok(played >= total - 2 * PERIOD, `drain() returned with ${played} of ${total} samples played`);
  assert.deepEqual(await Promise.all(writes), [undefined, undefined]);
  await Promise.all(held);
  bridge.stop();
  holder.stop();
  assert.deepEqual(playedWords(world.sinks.mono), new Uint32Array(Float32Array.from(chunks.flat()).buffer));
});

test('a writeAsync blocked on a full queue ends when stop() runs', async () => {
  const bridge = new KelvraOutputBridge({ device: MONO, format: 'float32' });
  const second = float32Buffer(new Array(16000).fill(0.25)); // one second each
  // The first chunk goes into the device at once; 32 more fill the queue.
  for (let i = 0; i < 33; i++) bridge.write(second);
  const blocked = bridge.writeAsync(second);
  const drain = bridge.drainAsync();
  bridge.stop();
  const [w, d] = await Promise.allSettled([blocked, drain]);
  assert.ok(w.status === 'fulfilled' || w.reason.message === closed.message, String(w.reason));
  assert.equal(d.status, 'fulfilled');
});

test('writes and drains racing stop() all settle without a crash', async () => {
  const bridge = new KelvraOutputBridge({ device: MONO, format: 'float32' });
  const chunk = float32Buffer(ramp(PERIOD / 4));
  for (let round = 0; round < 16; round++) {
    const pending = [];
    for (let i = 0; i < 8; i++) {
      pending.push(bridge.writeAsync(chunk));
      if (i % 3 === 0) pending.push(bridge.drainAsync());
      if (i === round % 8) bridge.stop();
    }
    const results = await Promise.allSettled(pending);
    for (const r of results) {
      if (r.status === 'rejected') assert.equal(r.reason.message, closed.message);
    }
    bridge.stop();
  }
});

test('a worker thread torn down while its bridge plays and a write is pending ends cleanly', async () => {
  const { Worker } = require('node:worker_threads');
  const source = `
    const { parentPort } = require('node:worker_threads');
    const { KelvraOutputBridge } = require(${JSON.stringify(addonPath)});
    (async () => {
      const bridge = await KelvraOutputBridge.openAsync({ device: ${JSON.stringify(MONO)} });
      bridge.write(Buffer.alloc(3200));
      bridge.writeAsync(Buffer.alloc(32000 * 60)).catch(() => {}); // a minute: still queued at teardown
      parentPort.postMessage(bridge instanceof KelvraOutputBridge && bridge.isPlaying);
    })();
  `;
  const worker = new Worker(source, { eval: true, env: process.env });
  const [ready] = await require('node:events').once(worker, 'message');
  assert.equal(ready, true);
  // Teardown runs the finalizer, which stops the stream and joins its worker.
  await worker.terminate();
});
