'use strict';
// Options objects of both classes: how each field is read from JavaScript, and which check wins when
// several values are wrong. Runs on the "devices" world so every device lookup has a known answer.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { useAlsaWorld } = require('./helpers/alsa_world');
const { addonPath } = require('./helpers/addon');
const { expectError } = require('./helpers/expect');

useAlsaWorld('devices');
const { KelvraBridge, KelvraOutputBridge } = require(addonPath);

const SAMPLE_RATE = 'sample rate must be between 1000 and 384000';
const CHANNELS = 'channels must be between 1 and 32';
const FRAMES = 'frames per buffer must be between 64 and 65536';
const FORMAT = "format must be 'int16' or 'float32'";
const INDEX = 'device index must be a non-negative integer';
const SHAPE = "device must be a number (index), string (name), or object with 'id' property";
const NO_ID = "device object must have an 'id' string property";
const ID_TYPE = 'device.id must be a string';
const MODEL_PATH = "modelPath is required when vadMode is 'silero'";

const classes = [
  { cls: KelvraBridge, record: 'KelvraOptions', miss: 'No microphone found matching' },
  { cls: KelvraOutputBridge, record: 'KelvraOutputOptions', miss: 'No speaker found matching' },
];

test('no options, undefined, null and option-less values construct with the defaults', () => {
  for (const { cls } of classes) {
    assert.ok(new cls() instanceof cls);
    for (const value of [undefined, null, {}, [], 5, 'int16', true, Symbol('s'), 10n, () => {}]) {
      assert.ok(new cls(value) instanceof cls, `options ${String(value)}`);
    }
    // Extra arguments are ignored; fields set to undefined are absent.
    assert.ok(new cls({ sampleRate: undefined, format: undefined, device: undefined }, 'extra') instanceof cls);
  }
});

test('number fields convert as Node-API does, then the bounds judge the whole 32-bit value', () => {
  const cases = [
    // [options, error or null when accepted]
    [{ sampleRate: 1000 }, null],
    [{ sampleRate: 384000 }, null],
    [{ sampleRate: 16000.9 }, null],
    [{ sampleRate: 2 ** 32 + 16000 }, null],
    [{ sampleRate: 999 }, SAMPLE_RATE],
    [{ sampleRate: 384001 }, SAMPLE_RATE],
    [{ sampleRate: 0 }, SAMPLE_RATE],
    [{ sampleRate: -1 }, SAMPLE_RATE], // 4294967295
    [{ sampleRate: NaN }, SAMPLE_RATE], // 0
    [{ sampleRate: Infinity }, SAMPLE_RATE],
    [{ channels: 1 }, null],
    [{ channels: 32 }, null],
    [{ channels: 2 ** 32 + 2 }, null],
    [{ channels: 0 }, CHANNELS],
    [{ channels: 33 }, CHANNELS],
    [{ channels: 65537 }, CHANNELS], // not narrowed to 1 before the check
    [{ channels: -1 }, CHANNELS],
  ];
  for (const { cls } of classes) {
    for (const [options, message] of cases) {
      if (message === null) assert.ok(new cls(options), JSON.stringify(options));
      else expectError(() => new cls(options), message, 'InvalidArg');
    }
  }
  for (const [options, message] of [
    [{ framesPerBuffer: 64 }, null],
    [{ framesPerBuffer: 65536 }, null],
    [{ framesPerBuffer: 2 ** 32 + 64 }, null],
    [{ framesPerBuffer: 63 }, FRAMES],
    [{ framesPerBuffer: 65537 }, FRAMES],
    [{ framesPerBuffer: -64 }, FRAMES],
  ]) {
    if (message === null) assert.ok(new KelvraBridge(options));
    else expectError(() => new KelvraBridge(options), message, 'InvalidArg');
  }
  // Not an option of the output class: never read, whatever it holds.
  assert.ok(new KelvraOutputBridge({ framesPerBuffer: 'x', vadMode: 5, modelPath: null }));
});

test('a field of the wrong type names the field and carries the status Node-API reported', () => {
  const numberText = (type) => `Failed to convert napi value ${type} into uint32_t`;
  const stringText = (desc) => `Failed to convert JavaScript value \`${desc}\` into std::string`;
  const cases = [
    ['sampleRate', 'x', numberText('String'), 'NumberExpected'],
    ['sampleRate', null, numberText('Null'), 'NumberExpected'],
    ['sampleRate', true, numberText('Boolean'), 'NumberExpected'],
    ['sampleRate', 16000n, numberText('BigInt'), 'NumberExpected'],
    ['sampleRate', Symbol('s'), numberText('Symbol'), 'NumberExpected'],
    ['sampleRate', {}, numberText('Object'), 'NumberExpected'],
    ['sampleRate', () => 1, numberText('Function'), 'NumberExpected'],
    ['channels', '2', numberText('String'), 'NumberExpected'],
    ['format', 16, stringText('Number 16 '), 'StringExpected'],
    ['format', -0.5, stringText('Number -0.5 '), 'StringExpected'],
    ['format', false, stringText('Boolean false '), 'StringExpected'],
    ['format', 7n, stringText('BigInt 7 '), 'StringExpected'],
    ['format', null, stringText('Null'), 'StringExpected'],
    ['format', Symbol('s'), stringText('Symbol'), 'StringExpected'],
    ['format', { a: [1, 'b'] }, stringText('Object {"a":[1,"b"]}'), 'StringExpected'],
    ['format', ['int16'], stringText('Object ["int16"]'), 'StringExpected'],
    ['format', new String('int16'), stringText('Object "int16"'), 'StringExpected'],
    ['format', function pick() {}, stringText('function pick(..) '), 'StringExpected'],
    ['device', NaN, 'JavaScript number NaN cannot be converted to a JSON number', 'InvalidArg'],
    ['device', Infinity, 'JavaScript number Infinity cannot be converted to a JSON number', 'InvalidArg'],
    ['device', -Infinity, 'JavaScript number -Infinity cannot be converted to a JSON number', 'InvalidArg'],
    ['device', Symbol('s'), 'JavaScript symbols cannot be represented as a JSON-like value', 'InvalidArg'],
    ['device', () => 0, 'JavaScript functions cannot be represented as a JSON-like value', 'InvalidArg'],
    ['device', [0, undefined], 'undefined cannot be represented as a JSON-like value', 'InvalidArg'],
    ['device', { id: 'alsa:default', pick() {} }, 'JavaScript functions cannot be represented as a JSON-like value', 'InvalidArg'],
    ['device', { id: [{ deep: NaN }] }, 'JavaScript number NaN cannot be converted to a JSON number', 'InvalidArg'],
  ];
  for (const { cls, record } of classes) {
    for (const [field, value, text, code] of cases) {
      expectError(() => new cls({ [field]: value }), `${text} on ${record}.${field}`, code);
    }
  }
  const capture = [
    ['framesPerBuffer', '1600', numberText('String'), 'NumberExpected'],
    ['vadMode', 1, stringText('Number 1 '), 'StringExpected'],
    ['modelPath', null, stringText('Null'), 'StringExpected'],
    ['ortLibraryPath', {}, stringText('Object {}'), 'StringExpected'],
  ];
  for (const [field, value, text, code] of capture) {
    expectError(() => new KelvraBridge({ [field]: value }), `${text} on KelvraOptions.${field}`, code);
  }
});

test('fields are read in their fixed order and the first failure stops the reading', () => {
  expectError(() => new KelvraBridge({ channels: 'y', sampleRate: 'x' }),
    'Failed to convert napi value String into uint32_t on KelvraOptions.sampleRate', 'NumberExpected');

  const order = ['sampleRate', 'channels', 'framesPerBuffer', 'format', 'device', 'vadMode', 'modelPath',
    'ortLibraryPath', 'unrelated'];
  const read = [];
  const spy = new Proxy({}, {
    get(target, key) {
      read.push(key);
      return undefined;
    },
  });
  assert.ok(new KelvraBridge(spy));
  assert.deepEqual(read, order.slice(0, -1));
  read.length = 0;
  assert.ok(new KelvraOutputBridge(spy));
  assert.deepEqual(read, ['sampleRate', 'channels', 'format', 'device']);

  // A throwing getter: its own exception reaches the caller, and no later getter runs.
  const boom = new RangeError('boom');
  const later = [];
  const options = {
    get channels() { throw boom; },
    get framesPerBuffer() { later.push('framesPerBuffer'); return 1600; },
    get format() { later.push('format'); return 'int16'; },
    get device() { later.push('device'); return null; },
  };
  assert.throws(() => new KelvraBridge(options), (e) => e === boom);
  assert.throws(() => new KelvraOutputBridge(options), (e) => e === boom);
  assert.deepEqual(later, []);

  // Getters inside the device value run too, with the same rule.
  const inner = new TypeError('inner');
  assert.throws(() => new KelvraBridge({ device: { get id() { throw inner; } } }), (e) => e === inner);
});

test('inherited option keys are read like own ones', () => {
  const proto = { sampleRate: 500 };
  expectError(() => new KelvraBridge(Object.create(proto)), SAMPLE_RATE, 'InvalidArg');
  expectError(() => new KelvraOutputBridge(Object.create(proto)), SAMPLE_RATE, 'InvalidArg');
  class Options { get format() { return 'INT16'; } }
  expectError(() => new KelvraBridge(new Options()), FORMAT, 'InvalidArg');
  // A function value is read field by field like any other.
  const fn = () => {};
  fn.channels = 0;
  expectError(() => new KelvraOutputBridge(fn), CHANNELS, 'InvalidArg');
  // So is a primitive: the property get goes through its wrapper's prototype.
  Number.prototype.sampleRate = 500;
  try {
    expectError(() => new KelvraBridge(5), SAMPLE_RATE, 'InvalidArg');
    expectError(() => new KelvraOutputBridge(5), SAMPLE_RATE, 'InvalidArg');
  } finally {
    delete Number.prototype.sampleRate;
  }
});

test('format accepts exactly "int16" and "float32"', () => {
  for (const { cls } of classes) {
    assert.ok(new cls({ format: 'int16' }));
    assert.ok(new cls({ format: 'float32' }));
    for (const format of ['', 'INT16', 'Float32', 'int16 ', 'int16\0', 'f32']) {
      expectError(() => new cls({ format }), FORMAT, 'InvalidArg');
    }
  }
});

test('string descriptions whose JSON.stringify throws report that exception', () => {
  const cyclic = {};
  cyclic.self = cyclic;
  assert.throws(() => new KelvraBridge({ format: cyclic }), TypeError);
  const custom = new Error('from toJSON');
  assert.throws(() => new KelvraOutputBridge({ format: { toJSON() { throw custom; } } }), (e) => e === custom);
});

test('device values map onto selectors or shape errors', () => {
  const cases = [
    // Number forms: non-negative integers select an index, everything else is refused.
    [0, null],
    [-0, null],
    [10n, null], // the bigint 10 is the index 10 (the test world has more devices than that)
    [-1, INDEX],
    [0.5, INDEX],
    [4294967296, INDEX],
    [1e20, INDEX],
    [-2147483649, INDEX],
    [-5n, INDEX],
    [-(2n ** 63n), INDEX], // the most negative bigint that still fits is an integer
    [2n ** 64n - 1n, 'device index out of range. Call devices() to list available devices'],
    // Too wide for 64 bits: its digits become a name.
    [2n ** 64n, 'MISS "18446744073709551616"'],
    [2n ** 70n, 'MISS "1180591620717411303424"'],
    [-(2n ** 63n) - 1n, 'MISS "-9223372036854775809"'],
    [true, SHAPE],
    [false, SHAPE],
    [[], SHAPE],
    [['default'], SHAPE],
    [{}, NO_ID],
    [{ id: undefined, name: 'x' }, NO_ID], // an undefined member is left out
    [{ ID: 'alsa:default' }, NO_ID],
    [{ id: 5 }, ID_TYPE],
    [{ id: null }, ID_TYPE],
    [{ id: {} }, ID_TYPE],
    [{ id: 'alsa:default', other: undefined }, null],
    [{ id: 'alsa:default', extra: [1, { a: null }] }, null],
    [Object.create({ id: 'alsa:default' }), null], // inherited enumerable keys count
    [null, null],
  ];
  for (const { cls, miss } of classes) {
    for (const [device, message] of cases) {
      const label = `device ${typeof device === 'bigint' ? `${device}n` : JSON.stringify(device)}`;
      if (message === null) {
        assert.ok(new cls({ device }), label);
      } else if (message.startsWith('MISS ')) {
        expectError(() => new cls({ device }), `${miss} ${message.slice(5)}`, 'InvalidArg');
      } else {
        expectError(() => new cls({ device }), message, 'InvalidArg');
      }
    }
  }
});

test('the first failing check decides: format, device shape, rate, channels, frames, device, modelPath', () => {
  const missing = { device: 'no such device anywhere' };
  const cases = [
    [{ format: 'pcm', device: true, sampleRate: 0, channels: 0 }, FORMAT],
    [{ device: true, sampleRate: 0, channels: 0 }, SHAPE],
    [{ device: -1, sampleRate: 0 }, INDEX],
    [{ sampleRate: 0, channels: 0, framesPerBuffer: 0 }, SAMPLE_RATE],
    [{ channels: 0, framesPerBuffer: 0, ...missing }, CHANNELS],
    [{ framesPerBuffer: 0, ...missing }, FRAMES],
    [{ vadMode: 'silero', ...missing }, 'No microphone found matching "no such device anywhere"'],
    [{ vadMode: 'silero', sampleRate: 44100, modelPath: '/nonexistent', ...missing },
      'No microphone found matching "no such device anywhere"'],
    [{ vadMode: 'silero', ortLibraryPath: '/usr/lib' }, MODEL_PATH],
    [{ vadMode: 'silero', sampleRate: 44100 }, MODEL_PATH],
    [{ vadMode: 'silero', sampleRate: 44100, modelPath: '' },
      'Silero VAD only supports sample rates 8000 and 16000'],
  ];
  for (const [options, message] of cases) {
    expectError(() => new KelvraBridge(options), message, 'InvalidArg');
  }
  // Output: the same order without frames and detector.
  expectError(() => new KelvraOutputBridge({ format: 'x', sampleRate: 0 }), FORMAT, 'InvalidArg');
  expectError(() => new KelvraOutputBridge({ device: [], sampleRate: 0 }), SHAPE, 'InvalidArg');
  expectError(() => new KelvraOutputBridge({ sampleRate: 0, channels: 0 }), SAMPLE_RATE, 'InvalidArg');
  expectError(() => new KelvraOutputBridge({ channels: 0, ...missing }), CHANNELS, 'InvalidArg');
  expectError(() => new KelvraOutputBridge(missing), 'No speaker found matching "no such device anywhere"',
    'InvalidArg');
});

test('only the exact vadMode "silero" asks for a detector', () => {
  for (const vadMode of ['energy', 'Silero', 'SILERO', 'silero ', '', 'webrtc']) {
    // No detector: modelPath and ortLibraryPath are not looked at.
    assert.ok(new KelvraBridge({ vadMode, sampleRate: 44100 }), vadMode);
  }
});
