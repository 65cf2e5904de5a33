'use strict';
// Run from an app that installed the packed kelvra: checks that the app gets a working add-on.
//
//   node check.js <version>        require('kelvra'), version(), the devices of a small ALSA world
//                                  of this script's own, a short write and drain on its null PCM and
//                                  a few captured chunks
//   node check.js --not-built      require('kelvra') throws the not-built message
//
// The ALSA world is written next to this file and selected before the add-on first touches ALSA.
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');

const appDir = __dirname;
const arg = process.argv[2];

function loadKelvra() {
  const resolved = require.resolve('kelvra', { paths: [appDir] });
  assert.ok(resolved.startsWith(path.join(appDir, 'node_modules') + path.sep), `kelvra resolved outside the app: ${resolved}`);
  return require(resolved);
}

if (arg === '--not-built') {
  assert.throws(loadKelvra, (e) => {
    assert.match(e.message, /^kelvra: the native add-on has not been built \(/);
    return true;
  });
  console.log('ok: require(\'kelvra\') throws the not-built message');
  process.exit(0);
}
if (!arg) {
  console.error('usage: node check.js <version> | --not-built');
  process.exit(2);
}

const world = path.join(appDir, 'kelvra-check.conf');
fs.writeFileSync(
  world,
  `pcm.nullout {
  type null
  hint { show on description "Check Null Output|IOIDOutput" }
}
pcm.nullin {
  type null
  hint { show on description "Check Null Input|IOIDInput" }
}
`,
);
process.env.ALSA_CONFIG_PATH = world;

const kelvra = loadKelvra();
const { KelvraBridge, KelvraOutputBridge } = kelvra;
assert.deepEqual(Object.keys(kelvra).sort(), ['KelvraBridge', 'KelvraOutputBridge']);
assert.equal(KelvraBridge.version().kelvra, arg);
console.log('ok: version()', KelvraBridge.version());

const device = (name, id, channelsKey) => ({ index: 0, name, id, [channelsKey]: 2, defaultSampleRate: 44100, isDefault: false });
assert.deepEqual(KelvraBridge.devices(), [device('Check Null Input', 'alsa:nullin', 'maxInputChannels')]);
assert.deepEqual(KelvraOutputBridge.devices(), [device('Check Null Output', 'alsa:nullout', 'maxOutputChannels')]);
console.log('ok: devices()');

const out = new KelvraOutputBridge({ sampleRate: 48000, channels: 2, format: 'float32', device: { id: 'alsa:nullout' } });
out.write(Buffer.alloc((48000 / 10) * 2 * 4));
out.drain();
assert.equal(out.isPlaying, true);
out.stop();
console.log('ok: write and drain');

const mic = new KelvraBridge({ sampleRate: 16000, channels: 1, framesPerBuffer: 160, format: 'int16', device: 'Check Null Input' });
const timer = setTimeout(() => {
  console.error('not ok: no captured chunks within 30 s');
  process.exit(1);
}, 30000);
let chunks = 0;
mic.start((err, chunk) => {
  assert.ifError(err);
  assert.equal(chunk.length, 160 * 2);
  if (++chunks === 3) {
    mic.stop();
    clearTimeout(timer);
    console.log('ok: capture');
  }
});
