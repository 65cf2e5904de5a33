'use strict';
// The "broken" world: ALSA cannot load its configuration, so no host exists. Option checks still
// come first; every device lookup, the default one included, then fails with the enumeration error.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { useAlsaWorld } = require('./helpers/alsa_world');
const { addonPath } = require('./helpers/addon');

useAlsaWorld('broken');
const { KelvraBridge, KelvraOutputBridge } = require(addonPath);

const ENUMERATION = {
  message: "Failed to enumerate devices: A backend-specific error has occurred: ALSA function 'snd_config_update' "
    + "failed with error 'Invalid argument (22)'",
  code: 'GenericFailure',
};

test('devices() and every construction report that devices cannot be enumerated', () => {
  for (const cls of [KelvraBridge, KelvraOutputBridge]) {
    assert.throws(() => cls.devices(), ENUMERATION);
    for (const device of [undefined, null, 0, 'any', { id: 'alsa:default' }]) {
      assert.throws(() => new cls({ device }), ENUMERATION);
    }
    assert.throws(() => new cls({ sampleRate: 0 }),
      { message: 'sample rate must be between 1000 and 384000', code: 'InvalidArg' });
  }
  // Device problems hide a missing modelPath.
  assert.throws(() => new KelvraBridge({ vadMode: 'silero' }), ENUMERATION);
});
