'use strict';
// Where the test suites load the add-on from: the package root by default, or the file named by
// KELVRA_TEST_ADDON (the sanitizer run points it at build/test/kelvra.node).
const path = require('node:path');

const repo = path.resolve(__dirname, '../../..');
const addonPath = process.env.KELVRA_TEST_ADDON ? path.resolve(repo, process.env.KELVRA_TEST_ADDON) : repo;

module.exports = { addonPath, repo };
