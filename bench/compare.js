'use strict';
// kelvra side by side with the pipelines people use today, on the same paced test PCM: CPU per
// second of audio for each side and the ratio kelvra / theirs.
//
//   node bench/compare.js [--seconds 8] [--reps 5] [--case NAME]... [--list] [--threads]
//
// --threads prints, for each run, the CPU of every thread of the side in ms per second of the window.
// --settle N starts a playback window only once the side's Node process is N seconds old (see
// playChild; 10 keeps V8's start-up collection out of every window).
//
// KELVRA_TEST_ADDON names the add-on (default: the package root, i.e. build/Release/kelvra.node);
// KELVRA_ALSA_WORLD_DIR the tests' ALSA build directory (default: build/test/tests/alsa).
//
// Sides:
// - capture: KelvraBridge in a Node process, against `arecord -t raw -D default ... | node` where
//   that node reads its stdin and cuts it into Buffers of the same size. arecord gets the same
//   period as kelvra (framesPerBuffer), so both wake as often, but a buffer of four periods where
//   kelvra has two: with two, arecord's blocking reads overrun on this PCM every second or two even
//   into /dev/null, and an overrun is not a run worth measuring. arecord reads S16_LE straight from
//   the device (kelvra reads FLOAT_LE and encodes).
// - 64 streams: one Node process with 64 KelvraBridges, against one Node process that spawns 64
//   arecord children and reads their stdout pipes; the figure is per stream.
// - playback: KelvraOutputBridge in a Node process (one write() of the whole audio, 100 ms chunks
//   through write(), 100 ms chunks through `await writeAsync()`), against `node | aplay -t raw` where
//   that node writes the whole audio to its stdout at once or 100 ms chunks as the pipe drains.
//   aplay gets the period and buffer that kelvra's output stream takes from the device. Neither side
//   waits for the end of playback inside the window, except in `whole-drain`, where kelvra's
//   drain() runs after the write (against the same pipeline as `whole`).
//
// The device is the "streams" world's `default` kelvratest PCM, paced by the monotonic clock (a
// timerfd tick per period), with the capture ramp switched on. ALSA_CONFIG_PATH is set for every
// process, so arecord, aplay and kelvra open the same PCM; the PCM runs as a plugin inside whichever
// process opened it, so its cost lands on arecord, aplay or kelvra's Node process alike.
//
// How it measures: every process of a side (the Node process, arecord or aplay, the shell that
// joins a pipeline) is found through /proc, and the CPU of all their threads is summed from
// /proc/<pid>/task/<tid>/schedstat (run time in ns; utime + stime at clock-tick resolution would be
// too coarse for a few ms per second). Capture: after the first chunk and a warm-up second, a
// window of --seconds; the side's Node process then reports how many chunks it got in the window
// and whether each started at the ramp position it should (a lost or repeated chunk is `bad`).
// Playback: the window starts just before the first write (so one write() of the whole audio, with
// its conversion, is inside) and lasts --seconds, while the device plays 3 s more audio than that.
// Process start-up (Node, the add-on, ALSA's configuration) is outside every window. Cases and sides
// take turns, so a burst of load on the shared machine does not land on one side alone.

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');

const repo = path.resolve(__dirname, '..');
const { rampWorld } = require('./world');
const addonPath = () => (process.env.KELVRA_TEST_ADDON ? path.resolve(repo, process.env.KELVRA_TEST_ADDON) : repo);
const rampAt = (k) => (k % 32768) - 16384; // the capture ramp as int16

// ---------------------------------------------------------------------------------------------
// Child roles. Each talks to the harness over fd 3, one JSON object per line.

function control() {
  const sock = new net.Socket({ fd: 3, readable: true, writable: true });
  const lines = readline.createInterface({ input: sock });
  return {
    send: (msg) => sock.write(`${JSON.stringify(msg)}\n`),
    on: (fn) => lines.on('line', (l) => fn(JSON.parse(l))),
  };
}

// Counts chunks and checks their first sample against the ramp; `mark` starts the window.
function chunkCounter(chunkSamples) {
  const c = { seen: 0, inWindow: 0, bad: 0, counting: false };
  c.take = (buf) => {
    if (buf.length !== chunkSamples * 2 || buf.readInt16LE(0) !== rampAt(c.seen * chunkSamples)) c.bad++;
    c.seen++;
    if (c.counting) c.inWindow++;
  };
  return c;
}

function captureChild(role, o, ctl) {
  const chunkSamples = o.framesPerBuffer * o.channels;
  const counters = Array.from({ length: o.streams }, () => chunkCounter(chunkSamples));
  let readySent = false;
  const first = () => {
    if (!readySent && counters.every((c) => c.seen > 0)) {
      readySent = true;
      ctl.send({ ready: true });
    }
  };
  const stops = [];
  if (role === 'kelvra-capture') {
    const { KelvraBridge } = require(addonPath());
    for (const c of counters) {
      const bridge = new KelvraBridge({
        sampleRate: o.sampleRate,
        channels: o.channels,
        framesPerBuffer: o.framesPerBuffer,
        format: 'int16',
      });
      bridge.start((err, buf) => {
        if (err) c.bad++;
        else c.take(buf);
        first();
      });
      stops.push(() => bridge.stop());
    }
  } else {
    // Theirs: Buffers of one chunk cut from a byte stream (stdin, or arecord children's stdout).
    const cutter = (c) => {
      const bytes = chunkSamples * 2;
      let pending = null;
      return (data) => {
        if (pending) data = Buffer.concat([pending, data]);
        let at = 0;
        while (data.length - at >= bytes) {
          c.take(at === 0 && data.length === bytes ? data : data.subarray(at, at + bytes));
          at += bytes;
        }
        pending = at < data.length ? data.subarray(at) : null;
        first();
      };
    };
    if (role === 'stdin-capture') {
      process.stdin.on('data', cutter(counters[0]));
    } else {
      for (const c of counters) {
        const child = spawn('arecord', o.arecordArgs, { stdio: ['ignore', 'pipe', 'inherit'] });
        child.stdout.on('data', cutter(c));
        stops.push(() => child.kill());
      }
    }
  }
  ctl.on((msg) => {
    if (msg.mark) for (const c of counters) c.counting = true;
    if (msg.report) {
      for (const c of counters) c.counting = false;
      ctl.send({
        chunks: counters.reduce((s, c) => s + c.inWindow, 0),
        bad: counters.reduce((s, c) => s + c.bad, 0),
      });
      for (const stop of stops) stop();
      setImmediate(() => process.exit(0));
    }
  });
}

function playAudio(o) {
  // A quiet 440 Hz tone; the content does not matter to the device, only the amount.
  const frames = Math.round(o.audioSeconds * o.sampleRate);
  const buf = Buffer.alloc(frames * o.channels * 2);
  for (let i = 0; i < frames; i++) {
    const v = Math.round(8000 * Math.sin((2 * Math.PI * 440 * i) / o.sampleRate));
    for (let ch = 0; ch < o.channels; ch++) buf.writeInt16LE(v, (i * o.channels + ch) * 2);
  }
  return buf;
}

function chunksOf(buf, bytes) {
  const out = [];
  for (let at = 0; at < buf.length; at += bytes) out.push(buf.subarray(at, Math.min(buf.length, at + bytes)));
  return out;
}

function playChild(role, o, ctl) {
  const audio = playAudio(o);
  const chunkBytes = (o.sampleRate / 10) * o.channels * 2;
  const chunks = chunksOf(audio, chunkBytes);
  let bridge = null;
  if (role === 'kelvra-play') {
    const { KelvraOutputBridge } = require(addonPath());
    bridge = new KelvraOutputBridge({ sampleRate: o.sampleRate, channels: o.channels, format: 'int16' });
  }
  ctl.on(async (msg) => {
    if (!msg.go) return;
    if (role === 'kelvra-play') {
      if (o.mode === 'whole') bridge.write(audio);
      else if (o.mode === 'chunks') for (const c of chunks) bridge.write(c);
      else if (o.mode === 'whole-drain') {
        bridge.write(audio);
        bridge.drain();
      } else for (const c of chunks) await bridge.writeAsync(c);
    } else if (o.mode === 'whole') {
      process.stdout.write(audio);
    } else {
      for (const c of chunks) {
        if (!process.stdout.write(c)) await new Promise((resolve) => process.stdout.once('drain', resolve));
      }
    }
  });
  // --settle: V8 runs a memory-reducing collection about 8 s after the process starts (on the
  // JavaScript thread and its worker threads, some 10 ms in all), which otherwise lands inside the
  // window of whichever side's JavaScript thread is idle then.
  setTimeout(() => ctl.send({ ready: true }), Math.max(0, (o.settle ?? 0) * 1000 - process.uptime() * 1000));
}

// ---------------------------------------------------------------------------------------------
// Harness

function selectWorld() {
  return rampWorld('kelvra-compare-').configPath;
}

// Every live process at or below `root`, from the parent ids in /proc/<pid>/stat.
function processTree(root) {
  const parent = new Map();
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${name}/stat`, 'utf8');
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      parent.set(Number(name), Number(fields[1]));
    } catch {
      // gone meanwhile
    }
  }
  const tree = new Set([root]);
  let grew = true;
  while (grew) {
    grew = false;
    for (const [pid, ppid] of parent) {
      if (tree.has(ppid) && !tree.has(pid)) {
        tree.add(pid);
        grew = true;
      }
    }
  }
  return [...tree].filter((pid) => parent.has(pid));
}

// ns of CPU of every thread of every process under root, keyed by pid/tid so that a snapshot pair
// only counts threads that lived across the window.
function cpuSnapshot(root) {
  const times = new Map();
  for (const pid of processTree(root)) {
    let tids = [];
    try {
      tids = fs.readdirSync(`/proc/${pid}/task`);
    } catch {
      continue;
    }
    for (const tid of tids) {
      try {
        times.set(`${pid}/${tid}`, Number(fs.readFileSync(`/proc/${pid}/task/${tid}/schedstat`, 'utf8').split(' ')[0]));
      } catch {
        // ended meanwhile
      }
    }
  }
  return times;
}

// --threads: each thread's share of a run, by process and thread id (the process's first
// thread is its main thread; the threads of a process are listed in the order they started).
function printThreads(side, a, b, wall) {
  const comm = (key) => {
    const [pid, tid] = key.split('/');
    try {
      return `${fs.readFileSync(`/proc/${pid}/comm`, 'utf8').trim()}${pid === tid ? ' (main)' : ''}`;
    } catch {
      return '?';
    }
  };
  const lines = [];
  for (const [k, v] of b) {
    const ms = (v - (a.get(k) ?? 0)) / 1e6 / wall;
    if (ms >= 0.01) lines.push(`    ${side.padEnd(7)} ${k.padEnd(14)} ${comm(k).padEnd(18)} ${ms.toFixed(3)}${a.has(k) ? '' : ' (new)'}`);
  }
  console.log(lines.join('\n'));
}

function cpuBetween(a, b) {
  let ns = 0;
  for (const [k, v] of b) ns += v - (a.get(k) ?? 0); // threads born in the window count from zero
  return ns;
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function startSide(argv, env, { shell = false } = {}) {
  const self = process.argv[1];
  const proc = shell
    ? spawn('sh', ['-c', argv], { env, stdio: ['ignore', 'ignore', 'pipe', 'pipe'] })
    : spawn(process.execPath, [self, ...argv], { env, stdio: ['ignore', 'ignore', 'pipe', 'pipe'] });
  // Overruns and underruns as arecord, aplay and kelvra report them; anything else is passed on.
  let xruns = 0;
  readline.createInterface({ input: proc.stderr }).on('line', (l) => {
    if (/overrun|underrun|xrun/i.test(l)) xruns++;
    else if (!/Interrupted system call/.test(l)) console.error(`  [side] ${l}`);
  });
  const lines = readline.createInterface({ input: proc.stdio[3] });
  const waiting = [];
  const queued = [];
  lines.on('line', (l) => {
    const msg = JSON.parse(l);
    if (waiting.length) waiting.shift().resolve(msg);
    else queued.push(msg);
  });
  const exited = new Promise((resolve) => proc.on('exit', resolve));
  exited.then(() => {
    for (const w of waiting.splice(0)) w.reject(new Error(`side ${argv} ended early`));
  });
  return {
    proc,
    xruns: () => xruns,
    next: (timeoutMs) =>
      queued.length
        ? Promise.resolve(queued.shift())
        : new Promise((resolve, reject) => {
            const t = setTimeout(() => reject(new Error(`side ${argv} did not answer in ${timeoutMs} ms`)), timeoutMs);
            waiting.push({
              resolve: (m) => (clearTimeout(t), resolve(m)),
              reject: (e) => (clearTimeout(t), reject(e)),
            });
          }),
    send: (msg) => proc.stdio[3].write(`${JSON.stringify(msg)}\n`),
    end: async () => {
      // The side's root first (so a shell does not report its pipeline killed), then the rest.
      for (const pid of processTree(proc.pid)) {
        try {
          process.kill(pid, 'SIGKILL');
        } catch {
          // already gone
        }
      }
      await exited;
    },
  };
}

let playbackPeriod = null; // --playback-period replaces kelvraPlaybackPeriod for aplay
let showThreads = false; // --threads
let settleSeconds = 0; // --settle

const sq = (s) => `'${String(s).replace(/'/g, `'\\''`)}'`;

function captureArecordArgs(c) {
  return [
    '-q', '-t', 'raw', '-D', 'default', '-f', 'S16_LE', '-r', String(c.sampleRate), '-c', String(c.channels),
    `--period-size=${c.framesPerBuffer}`, `--buffer-size=${4 * c.framesPerBuffer}`,
  ];
}

async function runCapture(c, side, seconds, env) {
  const o = { ...c, streams: c.streams ?? 1, arecordArgs: captureArecordArgs(c) };
  let s;
  if (side === 'kelvra') s = startSide(['--child', 'kelvra-capture', JSON.stringify(o)], env);
  else if (o.streams > 1) s = startSide(['--child', 'multi-arecord', JSON.stringify(o)], env);
  else {
    const cmd =
      `arecord ${o.arecordArgs.map(sq).join(' ')} | ` +
      `${sq(process.execPath)} ${sq(process.argv[1])} --child stdin-capture ${sq(JSON.stringify(o))}`;
    s = startSide(cmd, env, { shell: true });
  }
  try {
    await s.next(20000); // every stream delivered its first chunk
    await sleep(1000);
    s.send({ mark: true });
    const a = cpuSnapshot(s.proc.pid);
    const t0 = process.hrtime.bigint();
    await sleep(seconds * 1000);
    const b = cpuSnapshot(s.proc.pid);
    const t1 = process.hrtime.bigint();
    s.send({ report: true });
    const r = await s.next(10000);
    const wall = Number(t1 - t0) / 1e9;
    if (showThreads) printThreads(side, a, b, wall);
    // Audio is what reached JavaScript in the window: a side that falls behind on a loaded machine
    // is not credited with chunks still waiting in a pipe or queue.
    const audio = (r.chunks * c.framesPerBuffer) / c.sampleRate;
    const expected = (wall * o.streams * c.sampleRate) / c.framesPerBuffer;
    const ok = r.bad === 0 && s.xruns() === 0 && r.chunks > 0.8 * expected;
    return { cpuMsPerAudioS: cpuBetween(a, b) / 1e6 / audio, chunks: r.chunks, bad: r.bad, xruns: s.xruns(), ok };
  } finally {
    await s.end();
  }
}

async function runPlayback(c, side, seconds, env) {
  const o = { ...c, audioSeconds: seconds + 3, settle: settleSeconds };
  let s;
  if (side === 'kelvra') s = startSide(['--child', 'kelvra-play', JSON.stringify(o)], env);
  else {
    const frames = playbackPeriod ?? kelvraPlaybackPeriod(c);
    const aplay = [
      '-q', '-t', 'raw', '-D', 'default', '-f', 'S16_LE', '-r', String(c.sampleRate), '-c', String(c.channels),
      `--period-size=${frames}`, `--buffer-size=${2 * frames}`,
    ];
    const cmd =
      `${sq(process.execPath)} ${sq(process.argv[1])} --child stdout-play ${sq(JSON.stringify(o))} | ` +
      `aplay ${aplay.map(sq).join(' ')}`;
    s = startSide(cmd, env, { shell: true });
  }
  try {
    await s.next(20000 + settleSeconds * 1000);
    await sleep(500); // aplay has opened the device and waits on the pipe
    const a = cpuSnapshot(s.proc.pid);
    const t0 = process.hrtime.bigint();
    s.send({ go: true });
    await sleep(seconds * 1000);
    const b = cpuSnapshot(s.proc.pid);
    const t1 = process.hrtime.bigint();
    const wall = Number(t1 - t0) / 1e9;
    if (showThreads) printThreads(side, a, b, wall);
    return { cpuMsPerAudioS: cpuBetween(a, b) / 1e6 / wall, chunks: 0, bad: 0, xruns: s.xruns(), ok: s.xruns() === 0 };
  } finally {
    await s.end();
  }
}

const CASES = [
  { name: 'cap-16k-mono-100ms', kind: 'capture', sampleRate: 16000, channels: 1, framesPerBuffer: 1600 },
  { name: 'cap-16k-mono-10ms', kind: 'capture', sampleRate: 16000, channels: 1, framesPerBuffer: 160 },
  { name: 'cap-48k-stereo-100ms', kind: 'capture', sampleRate: 48000, channels: 2, framesPerBuffer: 4800 },
  { name: 'cap-48k-stereo-10ms', kind: 'capture', sampleRate: 48000, channels: 2, framesPerBuffer: 480 },
  { name: 'cap-64x-16k-mono-100ms', kind: 'capture', sampleRate: 16000, channels: 1, framesPerBuffer: 1600, streams: 64 },
  { name: 'play-16k-mono-whole', kind: 'playback', sampleRate: 16000, channels: 1, mode: 'whole', theirs: 'whole' },
  { name: 'play-16k-mono-whole-drain', kind: 'playback', sampleRate: 16000, channels: 1, mode: 'whole-drain', theirs: 'whole' },
  { name: 'play-16k-mono-write', kind: 'playback', sampleRate: 16000, channels: 1, mode: 'chunks', theirs: 'chunks' },
  { name: 'play-16k-mono-writeAsync', kind: 'playback', sampleRate: 16000, channels: 1, mode: 'async', theirs: 'chunks' },
  { name: 'play-48k-stereo-whole', kind: 'playback', sampleRate: 48000, channels: 2, mode: 'whole', theirs: 'whole' },
  { name: 'play-48k-stereo-write', kind: 'playback', sampleRate: 48000, channels: 2, mode: 'chunks', theirs: 'chunks' },
  { name: 'play-48k-stereo-writeAsync', kind: 'playback', sampleRate: 48000, channels: 2, mode: 'async', theirs: 'chunks' },
];

// The period kelvra's output stream settles on when the device chooses: this PCM grants periods of
// 64 KiB of its FLOAT_LE frames (16384 frames at 16000 Hz mono, 1.024 s; 8192 frames of stereo,
// 170.7 ms), as the interval of the timer it arms shows (strace -e timerfd_settime). aplay's own
// default would be a 500 ms buffer of 125 ms periods, so it is given the same period explicitly.
const kelvraPlaybackPeriod = (c) => 65536 / (4 * c.channels);

function parseArgs(argv) {
  const args = { seconds: 8, reps: 5, only: [], list: false, period: null };
  for (let i = 0; i < argv.length; i++) {
    const next = () => {
      if (i + 1 >= argv.length) throw new Error(`${argv[i]} needs a value`);
      return argv[++i];
    };
    if (argv[i] === '--seconds') args.seconds = Number(next());
    else if (argv[i] === '--reps') args.reps = Number(next());
    else if (argv[i] === '--case') args.only.push(next());
    else if (argv[i] === '--playback-period') args.period = Number(next());
    else if (argv[i] === '--list') args.list = true;
    else if (argv[i] === '--threads') args.threads = true;
    else if (argv[i] === '--settle') args.settle = Number(next());
    else throw new Error(`unknown argument ${argv[i]}`);
  }
  if (!(args.seconds > 0) || !(args.reps >= 1)) throw new Error('--seconds and --reps must be positive');
  return args;
}

function median(v) {
  const s = [...v].sort((a, b) => a - b);
  return (s[Math.floor((s.length - 1) / 2)] + s[Math.floor(s.length / 2)]) / 2;
}

async function main() {
  const args = parseArgs(process.argv.slice(2));
  if (args.list) {
    for (const c of CASES) console.log(c.name);
    return;
  }
  const cases = CASES.filter((c) => args.only.length === 0 || args.only.some((n) => c.name.includes(n)));
  if (cases.length === 0) throw new Error(`no case matches; cases: ${CASES.map((c) => c.name).join(', ')}`);
  const env = { ...process.env, ALSA_CONFIG_PATH: selectWorld() };
  playbackPeriod = args.period;
  showThreads = Boolean(args.threads);
  settleSeconds = args.settle ?? 0;

  console.log(`add-on ${require.resolve(addonPath())}`);
  console.log(`${os.cpus().length} CPUs, ${os.cpus()[0].model}; node ${process.version}; load ${os.loadavg()[0].toFixed(1)}`);
  console.log(`${args.seconds} s windows, ${args.reps} rounds${settleSeconds ? `, playback windows from a process age of ${settleSeconds} s` : ''}; CPU in ms per audio second (per stream for 64 streams)`);
  console.log('case                        round  kelvra   theirs   ratio   chunks k/t  bad k/t (last try)');
  const results = new Map(cases.map((c) => [c.name, []]));
  const failedRuns = [];
  for (let rep = 1; rep <= args.reps; rep++) {
    for (const c of cases) {
      const run = c.kind === 'capture' ? runCapture : runPlayback;
      // Alternate which side goes first, so drifts in load do not favour one.
      const order = rep % 2 ? ['kelvra', 'theirs'] : ['theirs', 'kelvra'];
      const r = {};
      for (const side of order) {
        // A run with an overrun, underrun or a lost chunk measured something else: tried again, up
        // to three times (10 ms periods with a buffer of two overrun easily on a loaded machine).
        let tries = 0;
        do {
          r[side] = await run(side === 'kelvra' ? c : { ...c, mode: c.theirs ?? c.mode }, side, args.seconds, env);
          if (!r[side].ok) {
            const why = `${c.name} round ${rep} ${side}: ${r[side].xruns} xruns, ${r[side].bad} bad, ${r[side].chunks} chunks`;
            failedRuns.push(why);
            console.log(`  not counted, ${tries < 2 ? 'again' : 'giving up'}: ${why}`);
          }
        } while (!r[side].ok && ++tries < 3);
      }
      const ratio = r.kelvra.cpuMsPerAudioS / r.theirs.cpuMsPerAudioS;
      if (r.kelvra.ok && r.theirs.ok) results.get(c.name).push({ kelvra: r.kelvra.cpuMsPerAudioS, theirs: r.theirs.cpuMsPerAudioS, ratio });
      console.log(
        `${c.name.padEnd(28)}${String(rep).padStart(5)} ${r.kelvra.cpuMsPerAudioS.toFixed(2).padStart(7)} ` +
          `${r.theirs.cpuMsPerAudioS.toFixed(2).padStart(8)} ${ratio.toFixed(2).padStart(7)}   ` +
          `${String(r.kelvra.chunks).padStart(5)}/${String(r.theirs.chunks).padEnd(5)} ${r.kelvra.bad}/${r.theirs.bad}` +
          (r.kelvra.ok && r.theirs.ok ? '' : '  (not counted)'),
      );
    }
  }
  console.log('\nmedian [lowest ... highest] over the rounds, CPU ms per audio second:');
  console.log('case                        kelvra                    theirs                    kelvra/theirs');
  for (const [name, runs] of results) {
    const stat = (key) => {
      const v = runs.map((r) => r[key]);
      if (v.length === 0) return 'no valid round'.padEnd(26);
      return `${median(v).toFixed(2)} [${Math.min(...v).toFixed(2)} ... ${Math.max(...v).toFixed(2)}]`.padEnd(26);
    };
    console.log(`${name.padEnd(28)}${stat('kelvra')}${stat('theirs')}${stat('ratio')}`);
  }
  console.log(`${failedRuns.length} runs not counted (overrun, underrun, lost or repeated chunks)`);
  for (const f of failedRuns) console.log(`  ${f}`);
}

if (process.argv[2] === '--child') {
  const role = process.argv[3];
  const o = JSON.parse(process.argv[4]);
  const ctl = control();
  if (role.endsWith('-play')) playChild(role, o, ctl);
  else captureChild(role, o, ctl);
} else {
  main().catch((e) => {
    console.error(e);
    process.exit(1);
  });
}
