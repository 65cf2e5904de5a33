'use strict';
// devices() and device selection by index, name and identifier on the "devices" world, whose list is
// known exactly (tests/alsa/README.md).
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { useAlsaWorld } = require('./helpers/alsa_world');
const { addonPath } = require('./helpers/addon');

useAlsaWorld('devices');
const { KelvraBridge, KelvraOutputBridge } = require(addonPath);

// [PCM name, display name, channels, rate] in list order.
const INPUTS = [
  ['default', 'Kelvra Test Default', 2, 44100],
  ['kt_mic_upper', 'Mikrofon Ä', 2, 44100],
  ['kt_usb_a', 'USB Audio A', 2, 44100],
  ['kt_mic_lower', 'mikrofon ä', 2, 44100],
  ['kt_sigma', 'ΟΔΟΣ Mic', 2, 44100],
  ['kt_usb_b', 'USB Audio B', 2, 44100],
  ['kt_file_in', 'File Capture', 2, 44100],
  ['kt_nodesc', 'kt_nodesc', 2, 44100],
  ['kt_probe_wide', 'Probe Wide', 2, 44100],
  ['kt_probe_fixed', 'Probe Fixed 6ch 48k', 6, 48000],
  ['kt_probe_48_96', 'Probe 48k 96k', 2, 96000],
  ['kt_probe_44_48_96', 'Probe 44k 48k 96k', 2, 44100],
  ['kt_probe_2_8', 'Probe 2 or 8 channels', 2, 48000],
  ['kt_probe_many', 'Probe 33-64 channels', 0, 0],
  ['kt_busy', 'Busy Device', 0, 0],
  ['kt_probe_buffer', 'Probe Buffer 256-4096', 2, 48000],
  ['kt_s16_only', 'S16 Only', 2, 48000],
];
const OUTPUTS = [
  ['default', 'Kelvra Test Default', 2, 44100],
  ['kt_usb_a', 'USB Audio A', 2, 44100],
  ['kt_speaker', 'Test Speaker', 2, 44100],
  ['kt_usb_b', 'USB Audio B', 2, 44100],
  ['kt_file_out', 'File Playback', 2, 44100],
  ['kt_nodesc', 'kt_nodesc', 2, 44100],
  ['kt_probe_wide', 'Probe Wide', 2, 44100],
  ['kt_probe_fixed', 'Probe Fixed 6ch 48k', 6, 48000],
  ['kt_probe_48_96', 'Probe 48k 96k', 2, 96000],
  ['kt_probe_44_48_96', 'Probe 44k 48k 96k', 2, 44100],
  ['kt_probe_2_8', 'Probe 2 or 8 channels', 2, 48000],
  ['kt_probe_many', 'Probe 33-64 channels', 0, 0],
  ['kt_busy', 'Busy Device', 0, 0],
  ['kt_probe_buffer', 'Probe Buffer 256-4096', 2, 48000],
  ['kt_s16_only', 'S16 Only', 2, 48000],
];

const sides = [
  { cls: KelvraBridge, list: INPUTS, channelsKey: 'maxInputChannels', miss: 'No microphone found matching' },
  { cls: KelvraOutputBridge, list: OUTPUTS, channelsKey: 'maxOutputChannels', miss: 'No speaker found matching' },
];

function expectError(fn, message, code = 'InvalidArg') {
  assert.throws(fn, (e) => {
    assert.equal(e.message, message);
    assert.equal(e.code, code);
    return true;
  });
}

test('devices() lists every device of its direction with its probed default format', () => {
  for (const { cls, list, channelsKey } of sides) {
    const devices = cls.devices();
    assert.ok(Array.isArray(devices));
    assert.deepEqual(devices, list.map(([pcm, name, channels, rate], index) => ({
      index,
      name,
      id: `alsa:${pcm}`,
      [channelsKey]: channels,
      defaultSampleRate: rate,
      isDefault: pcm === 'default',
    })));
    for (const device of devices) {
      assert.deepEqual(Object.keys(device), ['index', 'name', 'id', channelsKey, 'defaultSampleRate', 'isDefault']);
      for (const key of Object.keys(device)) {
        const d = Object.getOwnPropertyDescriptor(device, key);
        assert.ok(d.writable && d.enumerable && d.configurable && 'value' in d, key);
      }
      assert.equal(Object.getPrototypeOf(device), Object.prototype);
    }
  }
});

test('devices() ignores its arguments and this, and enumerates afresh each call', () => {
  for (const { cls } of sides) {
    const expected = cls.devices();
    const detached = cls.devices;
    for (const self of [undefined, null, 7, {}, KelvraOutputBridge, new KelvraBridge()]) {
      assert.deepEqual(detached.call(self, 'x', { device: 3 }, () => {}), expected);
    }
    assert.notEqual(cls.devices(), cls.devices());
  }
});

test('an id from devices() selects that device on its own side only', () => {
  for (const { cls } of sides) {
    for (const device of cls.devices()) assert.ok(new cls({ device: { id: device.id } }), device.id);
  }
  // kt_speaker is output-only, kt_file_in input-only.
  expectError(() => new KelvraBridge({ device: { id: 'alsa:kt_speaker' } }),
    'No microphone found matching "alsa:kt_speaker"');
  expectError(() => new KelvraOutputBridge({ device: { id: 'alsa:kt_file_in' } }),
    'No speaker found matching "alsa:kt_file_in"');
  for (const { cls, miss } of sides) {
    // Exact bytes only: no case folding, no trimming, no bare PCM names.
    for (const id of ['ALSA:kt_usb_a', 'alsa:KT_USB_A', 'alsa:kt_usb_a ', 'kt_usb_a', 'alsa:', 'alsa:kt_usb']) {
      expectError(() => new cls({ device: { id } }), `${miss} "${id}"`);
    }
  }
});

test('an index selects up to the last position and fails one past it', () => {
  for (const { cls, list } of sides) {
    assert.ok(new cls({ device: 0 }));
    assert.ok(new cls({ device: list.length - 1 }));
    assert.ok(new cls({ device: BigInt(list.length - 1) }));
    for (const device of [list.length, list.length + 1, 4294967295]) {
      expectError(() => new cls({ device }), 'device index out of range. Call devices() to list available devices');
    }
  }
});

test('names match case-insensitively as substrings of display names', () => {
  const unique = [
    // [query, side]: each finds exactly one device.
    ['USB Audio A', sides],
    ['usb audio b', sides],
    ['kelvra test', sides],
    ['ΟΔΟΣ', [sides[0]]],
    ['οδος mic', [sides[0]]], // the name's final capital sigma lowers to ς
    ['ΟΔΟΣ MIC', [sides[0]]],
    ['kt_nodesc', sides], // named by its PCM name, having no description
    ['Test Speaker', [sides[1]]],
    ['6CH 48K', sides],
  ];
  for (const [query, on] of unique) {
    for (const { cls } of on) assert.ok(new cls({ device: query }), query);
  }
  const none = [
    ['Σ', sides[0]], // a lone capital sigma lowers to σ, which the name does not hold
    ['οδοσ', sides[0]],
    ['kt_usb_a', sides[0]], // PCM names are not display names
    ['kt_speaker', sides[1]],
    ['Test Speaker', sides[0]],
    [' USB', sides[1]],
  ];
  for (const [query, { cls, miss }] of none) {
    expectError(() => new cls({ device: query }), `${miss} "${query}"`);
  }
});

test('several matches list their whole-list positions with the advice', () => {
  const advice = 'Use a more specific name or pass the device index directly.';
  expectError(() => new KelvraBridge({ device: 'usb AUDIO' }),
    `Multiple devices match "usb AUDIO":\n  [2] USB Audio A\n  [5] USB Audio B\n${advice}`);
  expectError(() => new KelvraOutputBridge({ device: 'USB Audio' }),
    `Multiple devices match "USB Audio":\n  [1] USB Audio A\n  [3] USB Audio B\n${advice}`);
  for (const query of ['mikrofon ä', 'MIKROFON Ä', 'Mikrofon']) {
    expectError(() => new KelvraBridge({ device: query }),
      `Multiple devices match "${query}":\n  [1] Mikrofon Ä\n  [3] mikrofon ä\n${advice}`);
  }
  // The empty name matches every device of the list.
  for (const { cls, list } of sides) {
    const lines = list.map(([, name], i) => `  [${i}] ${name}`).join('\n');
    expectError(() => new cls({ device: '' }), `Multiple devices match "":\n${lines}\n${advice}`);
  }
});

test('the hinted default PCM is listed and selectable like any other device', () => {
  for (const { cls } of sides) {
    const [first] = cls.devices();
    assert.equal(first.id, 'alsa:default');
    assert.equal(cls.devices().filter((d) => d.isDefault).length, 1);
    assert.ok(new cls({ device: { id: 'alsa:default' } }));
    assert.ok(new cls({ device: 'Kelvra Test Default' }));
    assert.ok(new cls({ device: null }));
  }
});
