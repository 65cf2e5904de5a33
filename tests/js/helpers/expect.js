'use strict';
// The check most suites make of a failure: an Error with exactly this message and code.
const assert = require('node:assert/strict');

function expectError(fn, message, code) {
  assert.throws(fn, (e) => {
    assert.ok(e instanceof Error, `not an Error: ${e}`);
    assert.equal(e.message, message);
    assert.equal(e.code, code);
    return true;
  });
}

module.exports = { expectError };
