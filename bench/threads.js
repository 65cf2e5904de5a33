'use strict';
// What each thread of this process has done so far, read from /proc: run time (schedstat, in ns),
// voluntary and involuntary context switches, minor page faults, and the thread's name. The
// benchmarks take two readings and report the difference per chunk or per audio second.

const fs = require('node:fs');

// A running thread's own schedstat lags by up to a scheduler tick (4 ms here); a short sleep first
// brings the calling thread's figure up to date.
const settle = () => Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, 1);

function threads() {
  settle();
  const out = new Map();
  for (const tid of fs.readdirSync('/proc/self/task')) {
    try {
      const status = fs.readFileSync(`/proc/self/task/${tid}/status`, 'utf8');
      const field = (name) => Number(new RegExp(`^${name}:\\s*(\\d+)`, 'm').exec(status)[1]);
      const ns = Number(fs.readFileSync(`/proc/self/task/${tid}/schedstat`, 'utf8').split(' ')[0]);
      const comm = fs.readFileSync(`/proc/self/task/${tid}/comm`, 'utf8').trim();
      // minflt is the 10th field; the name in parentheses may hold spaces, so count from its end.
      const stat = fs.readFileSync(`/proc/self/task/${tid}/stat`, 'utf8');
      const faults = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[7]);
      out.set(tid, { comm, ns, faults, vol: field('voluntary_ctxt_switches'), invol: field('nonvoluntary_ctxt_switches') });
    } catch {
      // ended meanwhile
    }
  }
  return out;
}

module.exports = { threads };
