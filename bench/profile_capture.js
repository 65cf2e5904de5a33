'use strict';
// One plain capture session on the paced test PCM, held for a while, with what each thread did:
// CPU (schedstat), voluntary and involuntary context switches, per second of audio. Meant to be run
// under strace -f / perf to see where the time goes; prints the thread ids so their lines can be
// told apart.
//
//   node bench/profile_capture.js [--seconds 10] [--rate 16000] [--channels 1] [--frames 1600]
//                                 [--format int16] [--skip 0]
//
// --skip N leaves the first N chunks out of the figures, so that start() and the first, cold
// periods do not count (the threads' lines then have no "new" mark: they existed at the origin).
//
// KELVRA_TEST_ADDON and KELVRA_ALSA_WORLD_DIR as for bench/capture.js. The callback does nothing
// but count.

const path = require('node:path');

const { threads } = require('./threads');

const repo = path.resolve(__dirname, '..');
const args = { seconds: 10, rate: 16000, channels: 1, frames: 1600, format: 'int16', skip: 0 };
for (let i = 2; i < process.argv.length; i += 2) {
  const key = process.argv[i].replace(/^--/, '');
  if (!(key in args)) throw new Error(`unknown argument ${process.argv[i]}`);
  args[key] = key === 'format' ? process.argv[i + 1] : Number(process.argv[i + 1]);
}

const dir = process.env.KELVRA_ALSA_WORLD_DIR || path.join(repo, 'build', 'test', 'tests', 'alsa');
process.env.ALSA_CONFIG_PATH = path.join(dir, 'streams.conf');
const { KelvraBridge } = require(process.env.KELVRA_TEST_ADDON ? path.resolve(repo, process.env.KELVRA_TEST_ADDON) : repo);

const bridge = new KelvraBridge({ sampleRate: args.rate, channels: args.channels, framesPerBuffer: args.frames, format: args.format });
let before = threads();
let chunks = 0;
let after = null;
const want = Math.round((args.seconds * args.rate) / args.frames);
let t0 = process.hrtime.bigint();
let skipped = 0;
let measuring = args.skip === 0;
bridge.start(() => {
  if (!measuring) {
    if (++skipped === args.skip) {
      before = threads();
      t0 = process.hrtime.bigint();
      measuring = true;
    }
    return;
  }
  if (++chunks === want) {
    after = threads();
    const wall = Number(process.hrtime.bigint() - t0) / 1e9;
    bridge.stop();
    const audio = (chunks * args.frames) / args.rate;
    console.log(`${chunks} chunks, ${audio.toFixed(2)} s of audio in ${wall.toFixed(2)} s; pid ${process.pid}`);
    console.log('tid      name             new  CPU ms/audio s  vol. switches/chunk  invol./chunk  minor faults/chunk');
    for (const [tid, t] of after) {
      const b = before.get(tid) ?? { ns: 0, faults: 0, vol: 0, invol: 0 };
      const cpu = (t.ns - b.ns) / 1e6 / audio;
      if (cpu < 0.005 && t.vol === b.vol) continue;
      console.log(
        `${tid.padEnd(8)} ${t.comm.padEnd(16)} ${before.has(tid) ? ' ' : '*'}   ${cpu.toFixed(3).padStart(10)}` +
          `   ${((t.vol - b.vol) / chunks).toFixed(2).padStart(14)}   ${((t.invol - b.invol) / chunks).toFixed(2).padStart(10)}` +
          `   ${((t.faults - b.faults) / chunks).toFixed(2).padStart(12)}`,
      );
    }
  }
});
