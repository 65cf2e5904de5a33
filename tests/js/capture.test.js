'use strict';
// Capture through KelvraBridge: start/stop/isOpen, the chunks as delivered to the callback, start's
// failures and the unwrap of `this`. The file-backed inputs of the "devices" world read the known
// capture pattern, so chunks are checked bit for bit.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const { useAlsaWorld } = require('./helpers/alsa_world');
const { addonPath } = require('./helpers/addon');

useAlsaWorld('devices');
const { KelvraBridge, KelvraOutputBridge } = require(addonPath);

const FILE_IN = { id: 'alsa:kt_file_in' };
const pattern = (k) => ((k % 32768) - 16384) / 32768;

// Runs one session until `count` chunks have arrived, then stops it from inside the callback.
function collect(bridge, count) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    bridge.start((err, buf) => {
      if (chunks.length >= count) return; // posted before stop(): still delivered, not wanted here
      if (err) return reject(err);
      chunks.push(Buffer.from(buf));
      if (chunks.length === count) {
        bridge.stop();
        resolve(chunks);
      }
    });
  });
}

const streamError = (message) => ({ message, code: 'GenericFailure' });
const unsupported = 'Failed to open audio stream: The requested stream configuration is not supported by the device.';
const unavailable =
  'Failed to open audio stream: The requested device is no longer available. For example, it has been unplugged.';

test('chunks hold exactly framesPerBuffer x channels samples of the device, bit for bit', async (t) => {
  const cases = [
    { format: 'float32', channels: 1, framesPerBuffer: 256 },
    { format: 'int16', channels: 1, framesPerBuffer: 1600 },
    { format: 'float32', channels: 2, framesPerBuffer: 100 },
    { format: 'int16', channels: 2, framesPerBuffer: 333 },
    // Built on the thread pool: the instance must carry the same configuration as one from new.
    { format: 'int16', channels: 2, framesPerBuffer: 100, openAsync: true },
  ];
  for (const { openAsync, ...c } of cases) {
    const how = openAsync ? ', from openAsync' : '';
    await t.test(`${c.format}, ${c.channels} channel(s), ${c.framesPerBuffer} frames${how}`, async () => {
      const options = { device: FILE_IN, sampleRate: 16000, ...c };
      const bridge = openAsync ? await KelvraBridge.openAsync(options) : new KelvraBridge(options);
      const chunks = await collect(bridge, 6);
      const perChunk = c.framesPerBuffer * c.channels;
      const width = c.format === 'int16' ? 2 : 4;
      for (let i = 0; i < chunks.length; i++) {
        assert.equal(chunks[i].length, perChunk * width, `chunk ${i} length`);
        for (let j = 0; j < perChunk; j++) {
          const k = i * perChunk + j;
          const got = c.format === 'int16' ? chunks[i].readInt16LE(2 * j) : chunks[i].readFloatLE(4 * j);
          const want = c.format === 'int16' ? pattern(k) * 32768 : pattern(k);
          if (got !== want) assert.fail(`chunk ${i} sample ${j}: ${got} !== ${want}`);
        }
      }
      assert.equal(bridge.isOpen, false);
    });
  }
});

test('the callback gets null and a Buffer, with undefined as this', async () => {
  const bridge = new KelvraBridge({ device: FILE_IN, framesPerBuffer: 64 });
  const seen = await new Promise((resolve) => {
    bridge.start(function (...args) {
      if (bridge.isOpen) {
        bridge.stop();
        resolve({ self: this, args });
      }
    });
  });
  assert.equal(seen.self, undefined);
  assert.equal(seen.args.length, 2);
  assert.equal(seen.args[0], null);
  assert.ok(Buffer.isBuffer(seen.args[1]));
});

test('isOpen follows start and stop; stop before start and twice changes nothing', async () => {
  const bridge = new KelvraBridge({ device: FILE_IN });
  assert.equal(bridge.isOpen, false);
  assert.equal(bridge.vadProbability, 0);
  assert.equal(bridge.stop(), undefined);
  assert.equal(bridge.start(() => {}), undefined);
  assert.equal(bridge.isOpen, true);
  assert.equal(bridge.stop(), undefined);
  assert.equal(bridge.isOpen, false);
  assert.equal(bridge.stop(), undefined);
  assert.equal(bridge.isOpen, false);
  // Without a detector the worker never writes the probability.
  assert.equal(bridge.vadProbability, 0);
});

test('a second start() fails and leaves the first session running', async () => {
  const bridge = new KelvraBridge({ device: FILE_IN, framesPerBuffer: 128 });
  let chunks = 0;
  let afterSecond;
  const more = new Promise((resolve) => {
    afterSecond = resolve;
  });
  let counting = false;
  bridge.start(() => {
    chunks++;
    if (counting) afterSecond();
  });
  assert.throws(() => bridge.start(() => {}), streamError('audio stream is already running. Call stop() first.'));
  assert.equal(bridge.isOpen, true);
  counting = true;
  await more;
  bridge.stop();
  assert.ok(chunks > 0);
});

// The open stream holds the PCM's file and the wake pipe: a stream left open shows in the count.
const openFiles = () => fs.readdirSync('/proc/self/fd').length;

test('start() without a function fails, closes the device again and can be retried', async (t) => {
  for (const [label, args] of [['no argument', []], ['a number', [42]], ['an object', [{}]]]) {
    await t.test(label, async () => {
      // kt_file_in restarts its file at every open, so a leaked first open would show in the data.
      const bridge = new KelvraBridge({ device: FILE_IN, format: 'float32', framesPerBuffer: 64 });
      const before = openFiles();
      assert.throws(
        () => bridge.start(...args),
        (e) => e instanceof Error && e.code === 'InvalidArg' && /threadsafe function/.test(e.message),
      );
      assert.equal(bridge.isOpen, false);
      assert.equal(openFiles(), before);
      const [first] = await collect(bridge, 1);
      assert.equal(first.readFloatLE(0), pattern(0));
    });
  }
});

test('open failures of the device reach start() with the stream layer text', async (t) => {
  const cases = [
    // kt_probe_buffer takes buffers of 256 ... 4096 frames: the period request is checked against them.
    [{ device: { id: 'alsa:kt_probe_buffer' }, sampleRate: 48000, channels: 2, framesPerBuffer: 128 }, unsupported],
    [{ device: { id: 'alsa:kt_probe_buffer' }, sampleRate: 48000, channels: 2, framesPerBuffer: 8192 }, unsupported],
    [{ device: { id: 'alsa:kt_busy' } }, unavailable],
    [
      { device: { id: 'alsa:kt_s16_only' }, sampleRate: 16000 },
      'Failed to open audio stream: A backend-specific error has occurred: ' +
        "Sample format 'f32' is not supported by hardware in any endianness",
    ],
  ];
  for (const [options, message] of cases) {
    await t.test(`${options.device.id} ${options.framesPerBuffer ?? ''}`, () => {
      const bridge = new KelvraBridge(options);
      let called = false;
      assert.throws(() => bridge.start(() => { called = true; }), streamError(message));
      assert.equal(bridge.isOpen, false);
      assert.equal(bridge.stop(), undefined);
      assert.equal(called, false);
    });
  }
});

// Starts a session and gives its first chunk, or null when none came within `ms` (the session is
// stopped either way).
function firstChunk(bridge, ms) {
  return new Promise((resolve) => {
    const timer = setTimeout(() => {
      bridge.stop();
      resolve(null);
    }, ms);
    bridge.start((err, buf) => {
      if (!bridge.isOpen) return;
      clearTimeout(timer);
      bridge.stop();
      resolve(Buffer.from(buf));
    });
  });
}

test('requests inside the device buffer range open', async () => {
  const options = { device: { id: 'alsa:kt_probe_buffer' }, sampleRate: 48000, channels: 2 };
  // The smallest buffer the device takes is 256 frames.
  const smallest = new KelvraBridge({ ...options, framesPerBuffer: 256 });
  smallest.start(() => {});
  assert.equal(smallest.isOpen, true);
  smallest.stop();
  // The device is patient: however late a loaded machine runs the first read, it has not overrun.
  const bridge = new KelvraBridge({ ...options, framesPerBuffer: 2048 });
  const chunk = await firstChunk(bridge, 10000);
  assert.ok(chunk, 'no chunk within 10 s');
  assert.equal(chunk.length, 2048 * 2 * 2);
});

test('chunks posted before stop() still reach the callback after it returns', async () => {
  // The JavaScript thread is held while the unpaced file device fills the queue. On a machine so
  // loaded that the worker posted nothing meanwhile the trial shows nothing, so it runs again with a
  // longer hold; a queue dropped by stop() fails every trial.
  for (const hold of [200, 1000, 5000]) {
    const bridge = new KelvraBridge({ device: FILE_IN, framesPerBuffer: 64 });
    let stopped = false;
    let afterStop = 0;
    bridge.start(() => {
      if (stopped) afterStop++;
    });
    Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, hold);
    bridge.stop();
    stopped = true;
    // The queue is delivered in turns of the event loop.
    const deadline = Date.now() + 5000;
    while (afterStop === 0 && Date.now() < deadline) await new Promise((resolve) => setTimeout(resolve, 5));
    assert.equal(bridge.isOpen, false);
    if (afterStop > 0) return;
  }
  assert.fail('no chunk posted before stop() reached the callback after it returned');
});

test('many start/stop cycles keep working', async () => {
  const bridge = new KelvraBridge({ framesPerBuffer: 64 });
  for (let i = 0; i < 50; i++) {
    bridge.start(() => {});
    assert.equal(bridge.isOpen, true);
    bridge.stop();
    assert.equal(bridge.isOpen, false);
  }
  const file = new KelvraBridge({ device: FILE_IN, framesPerBuffer: 64, format: 'float32' });
  for (let i = 0; i < 20; i++) {
    const [chunk] = await collect(file, 1);
    assert.equal(chunk.readFloatLE(0), pattern(0), `cycle ${i}`);
  }
});

test('members on a wrong this fail before touching any state', async (t) => {
  const proto = KelvraBridge.prototype;
  const getter = (name) => Object.getOwnPropertyDescriptor(proto, name).get;
  const selves = {
    'a plain object': {},
    'a KelvraOutputBridge': new KelvraOutputBridge({}),
    'an object made from the prototype': Object.create(proto),
  };
  const unwrapError = {
    message: 'Failed to unwrap exclusive reference of `KelvraBridge` type from napi value',
    code: 'InvalidArg',
  };
  for (const [selfName, self] of Object.entries(selves)) {
    await t.test(`getters on ${selfName}`, () => {
      assert.throws(() => getter('isOpen').call(self), unwrapError);
      assert.throws(() => getter('vadProbability').call(self), unwrapError);
    });
    // The host checks a method's receiver against the class before our callback runs, so a
    // foreign `this` is refused there with its own TypeError.
    await t.test(`methods on ${selfName}`, () => {
      assert.throws(() => proto.start.call(self, () => {}), TypeError);
      assert.throws(() => proto.stop.call(self), TypeError);
    });
  }
});

test('the members are instance properties in the recorded order', () => {
  const names = Object.getOwnPropertyNames(KelvraBridge.prototype);
  assert.deepEqual(names.filter((n) => ['isOpen', 'start', 'stop', 'vadProbability'].includes(n)), [
    'isOpen',
    'start',
    'stop',
    'vadProbability',
  ]);
  const isOpen = Object.getOwnPropertyDescriptor(KelvraBridge.prototype, 'isOpen');
  assert.equal(typeof isOpen.get, 'function');
  assert.equal(isOpen.set, undefined);
  assert.equal(isOpen.enumerable, true);
  assert.equal(isOpen.configurable, true);
});
