'use strict';
// The package root is the add-on itself: its exports object has exactly the two classes.
module.exports = require('./build/Release/kelvra.node');
