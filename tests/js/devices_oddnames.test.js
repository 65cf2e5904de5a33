'use strict';
// The "oddnames" world: no hint names "default", an unknown IOID, a description that is not UTF-8,
// and a name outside ASCII.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { useAlsaWorld } = require('./helpers/alsa_world');
const { addonPath } = require('./helpers/addon');

useAlsaWorld('oddnames');
const { KelvraBridge, KelvraOutputBridge } = require(addonPath);

test('without a hinted default PCM no entry is marked default', () => {
  assert.deepEqual(KelvraBridge.devices().map((d) => [d.index, d.id, d.name, d.isDefault]), [
    [0, 'alsa:o_odd_ioid', 'Odd IOID', false],
    [1, 'alsa:o_unicode', 'Ünïcødé 🎤 Mic', false],
  ]);
  assert.deepEqual(KelvraOutputBridge.devices().map((d) => [d.index, d.id, d.name, d.isDefault]), [
    [0, 'alsa:o_bad_desc', 'o_bad_desc', false],
    [1, 'alsa:o_odd_ioid', 'Odd IOID', false],
  ]);
  // The default selector does not need a listed default: it opens ALSA's own "default".
  assert.ok(new KelvraBridge());
  assert.ok(new KelvraOutputBridge({ device: null }));
});

test('names outside ASCII match in any case, emoji included', () => {
  for (const device of ['ÜNÏCØDÉ', 'ünïcødé 🎤', '🎤', 'Ünïcødé 🎤 Mic', { id: 'alsa:o_unicode' }, 1]) {
    assert.ok(new KelvraBridge({ device }), JSON.stringify(device));
  }
  for (const device of ['Unicode', 'ünïcødé  🎤']) {
    assert.throws(() => new KelvraBridge({ device }),
      { message: `No microphone found matching "${device}"`, code: 'InvalidArg' });
  }
  // An unknown IOID counts as both directions.
  assert.ok(new KelvraBridge({ device: 'odd ioid' }));
  assert.ok(new KelvraOutputBridge({ device: 'ODD IOID' }));
  assert.ok(new KelvraOutputBridge({ device: 'o_bad_desc' }));
});
