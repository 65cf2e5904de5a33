'use strict';
// The ALSA world of the benchmarks: the test build's streams world with the ramp switched on for its
// default PCM, plus any further lines for that PCM. ALSA merges the files of the path in order, so an
// overlay in a temporary directory (removed at exit) adds them.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const repo = path.resolve(__dirname, '..');

// `extraLines(tmp)` gives the further lines, given the temporary directory. Returns the
// ALSA_CONFIG_PATH value, the streams world's file and the temporary directory.
function rampWorld(prefix, extraLines = () => []) {
  const dir = process.env.KELVRA_ALSA_WORLD_DIR || path.join(repo, 'build', 'test', 'tests', 'alsa');
  const streams = path.join(dir, 'streams.conf');
  if (!fs.existsSync(streams)) throw new Error(`no ALSA test world at ${streams}; build the tests first`);
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  process.on('exit', () => fs.rmSync(tmp, { recursive: true, force: true }));
  const overlay = path.join(tmp, 'ramp.conf');
  fs.writeFileSync(overlay, ['pcm.default.capture_ramp true', ...extraLines(tmp)].join('\n') + '\n');
  return { configPath: `${streams}:${overlay}`, streams, tmp };
}

module.exports = { rampWorld };
