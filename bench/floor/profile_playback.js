'use strict';
// One playback session on the paced test PCM, played the way bench/compare.js plays it, with what
// each thread did in the window: CPU (schedstat), voluntary and involuntary context switches, per
// second of audio and per device period. Meant to be run alone and under strace -ff / perf; prints
// the process id and the thread ids so their lines can be told apart.
//
//   node bench/floor/profile_playback.js [--mode whole|whole-drain|chunks|async] [--seconds 8]
//                                        [--rate 16000] [--channels 1] [--chunk-ms 100] [--pause 0]
//
// KELVRA_TEST_ADDON and KELVRA_ALSA_WORLD_DIR as for bench/compare.js. The window starts just before
// the first write and lasts --seconds; the audio is 3 s longer, as in the comparison. --pause N
// waits N seconds before the window (time to attach strace or perf to the printed pid).

const path = require('node:path');

const repo = path.resolve(__dirname, '..', '..');
const args = { mode: 'whole', seconds: 8, rate: 16000, channels: 1, 'chunk-ms': 100, pause: 0 };
for (let i = 2; i < process.argv.length; i += 2) {
  const key = process.argv[i].replace(/^--/, '');
  if (!(key in args)) throw new Error(`unknown argument ${process.argv[i]}`);
  args[key] = key === 'mode' ? process.argv[i + 1] : Number(process.argv[i + 1]);
}

const { rampWorld } = require('../world');
process.env.ALSA_CONFIG_PATH = rampWorld('kelvra-profile-play-').configPath;
const addon = process.env.KELVRA_TEST_ADDON ? path.resolve(repo, process.env.KELVRA_TEST_ADDON) : repo;
const { KelvraOutputBridge } = require(addon);

const { threads } = require('../threads');

const frames = Math.round((args.seconds + 3) * args.rate);
const audio = Buffer.alloc(frames * args.channels * 2);
for (let i = 0; i < frames; i++) {
  const v = Math.round(8000 * Math.sin((2 * Math.PI * 440 * i) / args.rate));
  for (let ch = 0; ch < args.channels; ch++) audio.writeInt16LE(v, (i * args.channels + ch) * 2);
}
const chunkBytes = Math.round((args.rate * args['chunk-ms']) / 1000) * args.channels * 2;
const chunks = [];
for (let at = 0; at < audio.length; at += chunkBytes) chunks.push(audio.subarray(at, Math.min(audio.length, at + chunkBytes)));

// The period the device grants this output stream (see bench/compare.js): 64 KiB of float frames.
const periodFrames = 65536 / (4 * args.channels);

const bridge = new KelvraOutputBridge({ sampleRate: args.rate, channels: args.channels, format: 'int16' });

async function play() {
  if (args.mode === 'whole') bridge.write(audio);
  else if (args.mode === 'whole-drain') {
    bridge.write(audio);
    bridge.drain();
  } else if (args.mode === 'chunks') for (const c of chunks) bridge.write(c);
  else if (args.mode === 'async') for (const c of chunks) await bridge.writeAsync(c);
  else throw new Error(`unknown mode ${args.mode}`);
}

async function main() {
  console.log(`pid ${process.pid}; mode ${args.mode}, ${args.rate} Hz x ${args.channels}, ${args.seconds} s window`);
  if (args.pause > 0) await new Promise((r) => setTimeout(r, args.pause * 1000));
  const before = threads();
  const t0 = process.hrtime.bigint();
  let windowEnd;
  const ended = new Promise((resolve) => {
    windowEnd = setTimeout(resolve, args.seconds * 1000);
  });
  const playing = play();
  await ended;
  const after = threads();
  const wall = Number(process.hrtime.bigint() - t0) / 1e9;
  clearTimeout(windowEnd);
  const periods = (wall * args.rate) / periodFrames;
  const chunksPlayed = (wall * 1000) / args['chunk-ms'];
  let total = 0;
  console.log(`window ${wall.toFixed(2)} s: ${periods.toFixed(1)} periods of ${periodFrames} frames, ${chunksPlayed.toFixed(0)} chunk times`);
  console.log('tid      name             new  CPU ms/audio s  µs/period  vol./period  invol./period  page faults');
  for (const [tid, t] of after) {
    const b = before.get(tid) ?? { ns: 0, vol: 0, invol: 0, faults: 0 };
    const ns = t.ns - b.ns;
    total += ns;
    if (ns / 1e6 / wall < 0.005 && t.vol === b.vol) continue;
    console.log(
      `${tid.padEnd(8)} ${t.comm.padEnd(16)} ${before.has(tid) ? ' ' : '*'}   ${(ns / 1e6 / wall).toFixed(3).padStart(10)}` +
        `   ${(ns / 1e3 / periods).toFixed(0).padStart(8)}   ${((t.vol - b.vol) / periods).toFixed(2).padStart(10)}` +
        `   ${((t.invol - b.invol) / periods).toFixed(2).padStart(10)}   ${String(t.faults - b.faults).padStart(10)}`,
    );
  }
  console.log(`all threads: ${(total / 1e6 / wall).toFixed(3)} ms per audio s`);
  bridge.stop();
  await playing.catch(() => {});
  process.exit(0);
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
