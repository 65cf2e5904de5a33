'use strict';
// Selects one of the test ALSA worlds (tests/alsa/README.md) for this Node test process. ALSA reads
// its configuration once per process, so call useAlsaWorld() before the add-on first enumerates or
// opens a device. node --test runs every test file in a process of its own.

const fs = require('node:fs');
const path = require('node:path');

const repo = path.resolve(__dirname, '..', '..', '..');

function alsaWorldDir() {
  return process.env.KELVRA_ALSA_WORLD_DIR || path.join(repo, 'build', 'test', 'tests', 'alsa');
}

function useAlsaWorld(name) {
  const file = path.join(alsaWorldDir(), `${name}.conf`);
  if (!fs.existsSync(file)) {
    throw new Error(`ALSA test world '${name}' not found at ${file}; build the tests first (bash scripts/test.sh)`);
  }
  process.env.ALSA_CONFIG_PATH = file;
  return file;
}

module.exports = { useAlsaWorld, alsaWorldDir };
