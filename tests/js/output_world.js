'use strict';
// An ALSA world of playback devices for the output suites, written per test process into a
// temporary directory: paced kelvratest PCMs that record what they play, fail on demand or refuse
// the stream's format. They are patient: a device that runs dry waits for data instead of
// underrunning, so a loaded machine that runs the output worker late fails no test; only the
// faults asked for happen. It uses the kelvratest plugin of the test build (KELVRA_ALSA_WORLD_DIR, as
// helpers/alsa_world.js finds it). Call useOutputWorld() before the add-on first touches ALSA.

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { alsaWorldDir } = require('./helpers/alsa_world');

// 50 ms periods at 16 kHz.
const PERIOD_FRAMES = 800;

function useOutputWorld() {
  const plugin = path.join(alsaWorldDir(), 'libasound_module_pcm_kelvratest.so');
  if (!fs.existsSync(plugin)) throw new Error(`kelvratest plugin not found at ${plugin}; build the tests first`);
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kelvra-output-'));
  const sinks = {
    mono: path.join(dir, 'mono.raw'),
    stereo: path.join(dir, 'stereo.raw'),
    burst: path.join(dir, 'burst.raw'),
  };
  const paced = (extra) => `type kelvratest
  patient true
  formats [ "FLOAT_LE" ]
  period_min ${PERIOD_FRAMES}
  period_max ${PERIOD_FRAMES}
  ${extra}`;
  const conf = `pcm_type.kelvratest { lib "${plugin}" }
pcm.default { type kelvratest }
pcm.o_mono {
  ${paced(`channels [ 1 ]\n  sink "${sinks.mono}"`)}
  hint { show on description "Out Mono Sink|IOIDOutput" }
}
pcm.o_stereo {
  ${paced(`channels [ 2 ]\n  sink "${sinks.stereo}"`)}
  hint { show on description "Out Stereo Sink|IOIDOutput" }
}
pcm.o_xrun {
  ${paced('channels [ 1 ]\n  xrun_after 3')}
  hint { show on description "Out Xrun|IOIDOutput" }
}
pcm.o_write_fail {
  ${paced('channels [ 1 ]\n  write_error_after 3')}
  hint { show on description "Out Write Fail|IOIDOutput" }
}
pcm.o_write_burst {
  ${paced(`channels [ 1 ]\n  write_error_after 3\n  write_error_count 8\n  sink "${sinks.burst}"`)}
  hint { show on description "Out Write Burst|IOIDOutput" }
}
pcm.o_s16 {
  type kelvratest
  formats [ "S16_LE" ]
  hint { show on description "Out S16 Only|IOIDOutput" }
}
`;
  const file = path.join(dir, 'output.conf');
  fs.writeFileSync(file, conf);
  process.env.ALSA_CONFIG_PATH = file;
  process.on('exit', () => fs.rmSync(dir, { recursive: true, force: true }));
  return { dir, sinks, periodFrames: PERIOD_FRAMES };
}

// The recording as 32-bit floats (the sinks take FLOAT_LE frames as they are played).
function readSink(file) {
  if (!fs.existsSync(file)) return new Float32Array(0);
  const bytes = fs.readFileSync(file);
  return new Float32Array(bytes.buffer, bytes.byteOffset, Math.floor(bytes.length / 4));
}

// Waits, bounded, until `predicate()` holds; polls on timers so the event loop keeps running.
async function waitFor(predicate, what, timeoutMs = 10000) {
  const deadline = Date.now() + timeoutMs;
  while (!predicate()) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 5));
  }
}

module.exports = { useOutputWorld, readSink, waitFor };
