'use strict';
// The package root is the add-on itself: its exports object has exactly the two classes.
const path = require('node:path');

const file = path.join(__dirname, 'build', 'Release', 'kelvra.node');
let addon;
try {
  addon = require(file);
} catch (err) {
  // The add-on is compiled by the package's install script; a package manager that skips install
  // scripts leaves nothing to load, which Node would only report as a missing module.
  if (err.code !== 'MODULE_NOT_FOUND') throw err;
  throw new Error(
    `kelvra: the native add-on has not been built (${file} is missing). It is compiled by the package's ` +
      'install script: allow it (npm install-scripts approve kelvra) and run npm rebuild kelvra.',
    { cause: err },
  );
}
module.exports = addon;
