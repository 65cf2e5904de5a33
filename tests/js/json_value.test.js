'use strict';
// The conversion of the `device` option's JavaScript value into a JSON-like tree: its bounds on depth
// and on size, met through both classes' constructors. Runs on the "devices" world so the values that
// convert have a known answer.
const test = require('node:test');
const assert = require('node:assert/strict');
const { useAlsaWorld } = require('./helpers/alsa_world');
const { addonPath } = require('./helpers/addon');
const { expectError } = require('./helpers/expect');

useAlsaWorld('devices');
const { KelvraBridge, KelvraOutputBridge } = require(addonPath);

const SHAPE = "device must be a number (index), string (name), or object with 'id' property";

const classes = [
  { cls: KelvraBridge, record: 'KelvraOptions' },
  { cls: KelvraOutputBridge, record: 'KelvraOutputOptions' },
];

test('a self-referencing device object is refused instead of recursing without end', () => {
  const cyclic = { id: 'alsa:default' };
  cyclic.loop = cyclic;
  for (const { cls, record } of classes) {
    assert.throws(() => new cls({ device: cyclic }), (e) => {
      assert.equal(e.code, 'InvalidArg');
      assert.match(e.message, new RegExp(`cannot be represented as a JSON-like value on ${record}\\.device$`));
      return true;
    });
  }
});

test('a device value that shares its members is refused once it would exceed 100000 values', () => {
  const TOO_MANY = 'A value made of more than 100000 values cannot be represented as a JSON-like value';
  // 40 levels of one object or array held twice: a few hundred bytes, 2^40 paths.
  const shared = (leaf, pair, levels = 40) => {
    let value = leaf;
    for (let i = 0; i < levels; i++) value = pair(value);
    return value;
  };
  // An object read over and over whose members are all undefined: nothing of it is kept, but each
  // read of it costs all its keys.
  const hollow = Object.fromEntries(Array.from({ length: 1000 }, (_, i) => [`k${i}`, undefined]));
  const oversized = {
    'an object DAG': shared({ id: 'alsa:default' }, (v) => ({ a: v, b: v })),
    'an array DAG': shared(0, (v) => [v, v]),
    'a mixed DAG': shared('x', (v) => ({ list: [v, v] }), 30), // two levels a step, within the depth bound
    'a shared hollow object': shared(hollow, (v) => [v, v]),
    // 100000 elements and the array itself.
    'a flat array one value too large': new Array(100000).fill(1),
  };
  // The object, its id and 99998 more members: exactly the bound.
  const wide = { id: 'alsa:default', ...Object.fromEntries(Array.from({ length: 99998 }, (_, i) => [`k${i}`, i])) };
  for (const { cls, record } of classes) {
    for (const [label, device] of Object.entries(oversized)) {
      assert.throws(() => new cls({ device }), { message: `${TOO_MANY} on ${record}.device`, code: 'InvalidArg' },
        label);
    }
    // At the bound the value converts, and option resolution judges its shape.
    expectError(() => new cls({ device: new Array(99999).fill(1) }), SHAPE, 'InvalidArg');
    assert.ok(new cls({ device: wide }));
  }
});
