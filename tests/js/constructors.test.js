'use strict';
// Constructors: each object gets exactly one native state, a failed construction attaches nothing,
// and a call without `new` runs on whatever receiver it is given.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { useAlsaWorld } = require('./helpers/alsa_world');
const { addonPath } = require('./helpers/addon');
const { loadForeignAddon } = require('./helpers/foreign_addon');

useAlsaWorld('devices');
const { KelvraBridge, KelvraOutputBridge } = require(addonPath);

const WRAP_FAILED = { message: 'Failed to initialize class `constructor`', code: 'InvalidArg' };
const unwrapFailed = (cls) => ({
  message: `Failed to unwrap exclusive reference of \`${cls.name}\` type from napi value`,
  code: 'InvalidArg',
});

test('devices is a static, read-only, hidden function on both classes', () => {
  for (const cls of [KelvraBridge, KelvraOutputBridge]) {
    const d = Object.getOwnPropertyDescriptor(cls, 'devices');
    assert.equal(typeof d.value, 'function');
    assert.deepEqual([d.writable, d.enumerable, d.configurable], [false, false, false]);
    assert.equal(Object.getOwnPropertyDescriptor(cls.prototype, 'devices'), undefined);
  }
});

test('constructed objects are instances of their class, subclasses included', () => {
  for (const cls of [KelvraBridge, KelvraOutputBridge]) {
    const plain = new cls({ format: 'float32' });
    assert.equal(Object.getPrototypeOf(plain), cls.prototype);
    class Derived extends cls {}
    assert.ok(new Derived({ sampleRate: 8000 }) instanceof Derived);
  }
});

test('called without new, a constructor attaches a state to its receiver and returns it', () => {
  for (const [cls, other] of [[KelvraBridge, KelvraOutputBridge], [KelvraOutputBridge, KelvraBridge]]) {
    const receiver = {};
    assert.equal(cls.call(receiver, { channels: 2 }), receiver);
    // One state per object: neither class can attach a second one.
    assert.throws(() => cls.call(receiver), WRAP_FAILED);
    assert.throws(() => other.call(receiver), WRAP_FAILED);
    assert.throws(() => cls.call(new cls()), WRAP_FAILED);
    // A primitive receiver is boxed by the host, and the box carries the state.
    const boxed = cls.call(7);
    assert.equal(typeof boxed, 'object');
    assert.throws(() => cls.call(boxed), WRAP_FAILED);
  }
});

test('a constructor that throws leaves nothing attached to its receiver', () => {
  for (const cls of [KelvraBridge, KelvraOutputBridge]) {
    const receiver = {};
    for (const options of [{ sampleRate: 1 }, { format: 'pcm' }, { device: 'nothing matches this' },
      { channels: 'two' }, { device: 99 }]) {
      assert.throws(() => cls.call(receiver, options));
    }
    assert.equal(cls.call(receiver), receiver);
  }
  const detectorless = {};
  assert.throws(() => KelvraBridge.call(detectorless, { vadMode: 'silero', sampleRate: 44100, modelPath: 'm' }),
    { message: 'Silero VAD only supports sample rates 8000 and 16000', code: 'InvalidArg' });
  assert.equal(KelvraBridge.call(detectorless), detectorless);
});

test('bridges made on worker threads are released when their environments end', async () => {
  const { Worker } = require('node:worker_threads');
  const code = `
    const { parentPort, workerData } = require('node:worker_threads');
    const { KelvraBridge, KelvraOutputBridge } = require(workerData.root);
    const kept = [];
    for (let i = 0; i < 500; i++) {
      kept.push(new KelvraBridge({ device: 'USB Audio A' }), new KelvraOutputBridge({ device: 2 }));
    }
    parentPort.postMessage({ made: kept.length, inputs: KelvraBridge.devices().length });
  `;
  const root = addonPath;
  const runs = Array.from({ length: 4 }, () => new Promise((resolve, reject) => {
    // Objects still alive at exit are finalized by the environment's teardown.
    const w = new Worker(code, { eval: true, workerData: { root } });
    let message;
    w.once('message', (m) => { message = m; });
    w.once('error', reject);
    w.once('exit', (exitCode) => resolve({ exitCode, message }));
  }));
  for (const { exitCode, message } of await Promise.all(runs)) {
    assert.equal(exitCode, 0);
    assert.deepEqual(message, { made: 1000, inputs: KelvraBridge.devices().length });
  }
});

test("objects of another add-on are refused by every member instead of being taken for a bridge", () => {
  const foreign = loadForeignAddon();
  const members = [
    [KelvraBridge, ['isOpen', 'vadProbability'], ['start', 'stop']],
    [KelvraOutputBridge, ['isPlaying'], ['drain', 'drainAsync', 'stop', 'write', 'writeAsync']],
  ];
  for (const [cls, getters, methods] of members) {
    const selves = {
      'wrapped': foreign.wrap({}, false),
      'wrapped and type-tagged': foreign.wrap({}, true),
      'only type-tagged': foreign.tag({}),
      'wrapped, with the class prototype': foreign.wrap(Object.create(cls.prototype), false),
    };
    for (const [label, self] of Object.entries(selves)) {
      const where = `${cls.name} on an object ${label} by another add-on`;
      // Getters get no receiver check from the host: our unwrap is what refuses the object.
      for (const name of getters) {
        const get = Object.getOwnPropertyDescriptor(cls.prototype, name).get;
        assert.throws(() => get.call(self), unwrapFailed(cls), `${where}: ${name}`);
      }
      // Methods are refused by the host's receiver check before our callback runs.
      for (const name of methods) {
        assert.throws(() => cls.prototype[name].call(self, Buffer.alloc(4)), TypeError, `${where}: ${name}`);
      }
    }
    // The other add-on's objects are still its own.
    assert.equal(foreign.owns(selves.wrapped), true);
    assert.equal(foreign.owns(selves['wrapped and type-tagged']), true);
  }
});

test('a constructor called on an object of another add-on attaches nothing to it', () => {
  const foreign = loadForeignAddon();
  for (const cls of [KelvraBridge, KelvraOutputBridge]) {
    // Already wrapped: our state cannot go on.
    const wrapped = foreign.wrap({}, false);
    assert.throws(() => cls.call(wrapped), WRAP_FAILED);
    assert.equal(foreign.owns(wrapped), true);
    // Tagged by the other add-on: it cannot take our tag, so the state it briefly carried comes off
    // again, and the object stays free for its owner.
    const tagged = foreign.tag({});
    assert.throws(() => cls.call(tagged), WRAP_FAILED);
    assert.throws(() => cls.call(tagged), WRAP_FAILED);
    const getter = cls === KelvraBridge ? 'isOpen' : 'isPlaying';
    assert.throws(() => Object.getOwnPropertyDescriptor(cls.prototype, getter).get.call(tagged), unwrapFailed(cls));
    foreign.wrap(tagged, false);
    assert.equal(foreign.owns(tagged), true);
  }
});
