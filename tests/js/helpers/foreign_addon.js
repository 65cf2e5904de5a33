'use strict';
// Another add-on in the same process (tests/binding/foreign_addon.c): it wraps and type-tags objects
// with data of its own. Built with the test world; KELVRA_FOREIGN_ADDON names another copy.
const fs = require('node:fs');
const path = require('node:path');

const repo = path.resolve(__dirname, '..', '..', '..');

function loadForeignAddon() {
  const file = process.env.KELVRA_FOREIGN_ADDON || path.join(repo, 'build', 'test', 'tests', 'binding', 'foreign.node');
  if (!fs.existsSync(file)) {
    throw new Error(`foreign test add-on not found at ${file}; build the tests first (bash scripts/test.sh)`);
  }
  return require(file);
}

module.exports = { loadForeignAddon };
