'use strict';
// A node child process for the cases that must end by themselves (an exit, a terminate): resolves
// with its exit status, signal, output and run time. A child still running after `hangMs` is
// killed, so a case that hangs fails on its bound instead of holding the run.
const { spawn } = require('node:child_process');

function runNodeChild(source, { flags = [], env = process.env, hangMs = 90000 } = {}) {
  return new Promise((resolve) => {
    const started = Date.now();
    const child = spawn(process.execPath, [...flags, '-e', source], { env });
    let output = '';
    child.stdout.on('data', (d) => (output += d));
    child.stderr.on('data', (d) => (output += d));
    const killer = setTimeout(() => child.kill('SIGKILL'), hangMs);
    child.on('close', (status, signal) => {
      clearTimeout(killer);
      resolve({ status, signal, output, ms: Date.now() - started });
    });
  });
}

module.exports = { runNodeChild };
