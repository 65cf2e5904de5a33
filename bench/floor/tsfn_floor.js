'use strict';
// Drives tsfn_floor.node: CPU per second of audio of the JavaScript thread and the posting thread
// for a bare thread-safe function call per chunk, with no payload, an external Buffer, or a copied
// Buffer. A bare setInterval of the same period is measured too: the event loop's own wake-up.
//
//   node bench/floor/tsfn_floor.js <path to tsfn_floor.node> [--seconds 10] [--period 100] [--bytes 3200]

const addon = require(require('node:path').resolve(process.argv[2]));
const opts = { seconds: 10, period: 100, bytes: 3200 };
for (let i = 3; i < process.argv.length; i += 2) opts[process.argv[i].replace(/^--/, '')] = Number(process.argv[i + 1]);

const { threads: threadTimes } = require('../threads');

function report(label, before, after, calls) {
  const audio = (calls * opts.period) / 1000;
  const main = String(process.pid);
  let other = 0;
  let fresh = 0;
  for (const [tid, t] of after) {
    if (tid === main) continue;
    const d = t.ns - (before.get(tid)?.ns ?? 0);
    if (before.has(tid)) other += d;
    else fresh += d;
  }
  const js = after.get(main).ns - before.get(main).ns;
  const vol = after.get(main).vol - before.get(main).vol;
  console.log(
    `${label.padEnd(22)} JS thread ${(js / 1e6 / audio).toFixed(3)} ms/audio s (${(js / 1e3 / calls).toFixed(0)} µs per call, ` +
      `${(vol / calls).toFixed(2)} switches), posting thread ${(fresh / 1e6 / audio).toFixed(3)}, other threads ${(other / 1e6 / audio).toFixed(3)}`,
  );
}

async function run(label, mode) {
  const want = Math.round((opts.seconds * 1000) / opts.period);
  await new Promise((resolve) => {
    let calls = 0;
    let before;
    const t = threadTimes();
    before = t;
    const tick = () => {
      if (++calls === want) {
        const after = threadTimes();
        if (mode < 0) clearInterval(timer);
        else addon.stop();
        report(label, before, after, calls);
        resolve();
      }
    };
    let timer;
    if (mode < 0) timer = setInterval(tick, opts.period);
    else addon.start(tick, opts.period, opts.bytes, mode);
  });
}

(async () => {
  await run('setInterval', -1);
  await run('tsfn, no payload', 0);
  await run('tsfn, external Buffer', 1);
  await run('tsfn, copied Buffer', 2);
  await run('setInterval', -1);
})();
