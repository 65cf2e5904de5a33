'use strict';
// Drives async_floor.node: CPU per second of audio of the JavaScript thread and of the pool threads
// for one awaited Node-API async work item per chunk (the pool thread sleeps until the chunk's due
// time, the complete step resolves), bare and with kelvra's int16 conversion in the call step.
//
//   node bench/floor/async_floor.js <path to async_floor.node> [--seconds 8] [--period 100]
//                                   [--rate 16000] [--channels 1] [--settle 10]
//
// The first run starts once the process is --settle seconds old, after V8's start-up collection
// (see bench/compare.js).

const addon = require(require('node:path').resolve(process.argv[2]));
const opts = { seconds: 8, period: 100, rate: 16000, channels: 1, settle: 10 };
for (let i = 3; i < process.argv.length; i += 2) opts[process.argv[i].replace(/^--/, '')] = Number(process.argv[i + 1]);

const { threads: threadTimes } = require('../threads');

function report(label, before, after, calls, wall) {
  const main = String(process.pid);
  let pool = 0;
  let poolVol = 0;
  let other = 0;
  for (const [tid, t] of after) {
    if (tid === main) continue;
    const b = before.get(tid) ?? { ns: 0, vol: 0 };
    if (!startup.has(tid)) {
      pool += t.ns - b.ns;
      poolVol += t.vol - b.vol;
    } else other += t.ns - b.ns;
  }
  const js = after.get(main).ns - before.get(main).ns;
  const vol = after.get(main).vol - before.get(main).vol;
  console.log(
    `${label.padEnd(24)} JS thread ${(js / 1e6 / wall).toFixed(3)} ms/audio s (${(js / 1e3 / calls).toFixed(0)} µs per chunk, ` +
      `${(vol / calls).toFixed(2)} switches), pool ${(pool / 1e6 / wall).toFixed(3)} (${(pool / 1e3 / calls).toFixed(0)} µs, ` +
      `${(poolVol / calls).toFixed(2)} switches), other threads ${(other / 1e6 / wall).toFixed(3)}, ` +
      `all ${((js + pool + other) / 1e6 / wall).toFixed(3)}`,
  );
}

async function run(label, convert) {
  const chunk = Buffer.alloc(((opts.rate * opts.period) / 1000) * opts.channels * 2);
  const want = Math.round((opts.seconds * 1000) / opts.period);
  addon.start(opts.period);
  const before = threadTimes();
  const t0 = process.hrtime.bigint();
  for (let k = 0; k < want; k++) await addon.write(chunk, convert);
  const after = threadTimes();
  report(label, before, after, want, Number(process.hrtime.bigint() - t0) / 1e9);
}

// The threads that exist before the first work item; the pool's threads start with it.
const startup = threadTimes();

(async () => {
  // One round to start the pool threads and warm the paths, not reported.
  addon.start(opts.period);
  for (let k = 0; k < 5; k++) await addon.write(Buffer.alloc(4), false);
  await new Promise((resolve) => setTimeout(resolve, Math.max(0, opts.settle * 1000 - process.uptime() * 1000)));
  await run('async work, bare', false);
  await run('async work, converting', true);
  await run('async work, bare', false);
})();
