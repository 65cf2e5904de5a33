'use strict';
// The "empty" world: no hinted PCM, so both lists are empty while the default device still exists.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { useAlsaWorld } = require('./helpers/alsa_world');
const { addonPath } = require('./helpers/addon');

useAlsaWorld('empty');
const { KelvraBridge, KelvraOutputBridge } = require(addonPath);

test('with no listed device every lookup fails and only the default selector succeeds', () => {
  for (const [cls, miss] of [[KelvraBridge, 'No microphone found matching'],
    [KelvraOutputBridge, 'No speaker found matching']]) {
    assert.deepEqual(cls.devices(), []);
    assert.ok(new cls());
    assert.ok(new cls({ device: null }));
    for (const device of [0, 1, 10n]) {
      assert.throws(() => new cls({ device }), {
        message: 'device index out of range. Call devices() to list available devices', code: 'InvalidArg',
      });
    }
    for (const device of ['', 'Default Audio Device', { id: 'alsa:default' }]) {
      const shown = typeof device === 'string' ? device : device.id;
      assert.throws(() => new cls({ device }), { message: `${miss} "${shown}"`, code: 'InvalidArg' });
    }
  }
});
