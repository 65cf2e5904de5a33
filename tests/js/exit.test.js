'use strict';
// process.exit() while writeAsync() calls wait for the device, in the ways a program can make the
// exit path odd: its 'exit' listeners removed, a listener that throws ahead of ours, workers whose
// waits together hold more pool threads than there are, a bridge opened by an 'exit' listener.
// Each case runs in a child process of its own, with the waits held by ten minutes of queued audio.
// Whatever the way out, the process (or the worker) ends with the code the program asked for.
const test = require('node:test');
const assert = require('node:assert/strict');
const { useOutputWorld } = require('./output_world');

useOutputWorld(); // sets ALSA_CONFIG_PATH, which the children inherit
const { addonPath } = require('./helpers/addon');
const { runNodeChild } = require('./helpers/child');

const BOUND_MS = 20000;

const load = `const { KelvraOutputBridge } = require(${JSON.stringify(addonPath)});`;
// Child code: a bridge whose device plays a ten-minute chunk while 32 one-sample chunks fill the
// queue behind it, then `n` writeAsync() calls, each of which waits for room until that chunk has
// played. Once the bridge's session is closed, the writes throw and reject instead. The bridge is
// kept reachable: collecting it would end its waits too.
const waiting = (n) => `{
  const out = new KelvraOutputBridge({ device: 'Out Mono Sink', sampleRate: 1000, format: 'float32' });
  (globalThis.bridges ??= []).push(out);
  const sample = Buffer.alloc(4);
  try {
    out.write(Buffer.alloc(4 * 1000 * 600));
    for (let i = 0; i < 32; i++) out.write(sample);
  } catch (e) {
    console.log(e.message);
  }
  for (let i = 0; i < ${n}; i++) out.writeAsync(sample).catch(() => {});
}`;

test('process.exit() does not wait for writes, whatever the program did to its exit path', async (t) => {
  const cases = [
    {
      name: "after process.removeAllListeners('exit')",
      source: `${load} ${waiting(2)} process.removeAllListeners('exit'); process.exit(0);`,
    },
    {
      name: "with an 'exit' listener that throws, added before the add-on was loaded",
      source: `process.on('exit', () => { throw new Error('listener'); }); ${load} ${waiting(2)} process.exit(0);`,
      output: /Error: listener/,
    },
    {
      name: 'on the main thread while four workers each have four writes waiting',
      source: `${load}
        const { Worker } = require('node:worker_threads');
        let ready = 0;
        for (let i = 0; i < 4; i++) {
          const source = ${JSON.stringify(`${load} ${waiting(4)} require('node:worker_threads').parentPort.postMessage(0);`)};
          new Worker(source, { eval: true }).on('message', () => { if (++ready === 4) process.exit(0); });
        }`,
    },
    {
      name: "with a bridge opened and written to by an 'exit' listener",
      source: `${load} process.on('exit', () => ${waiting(2)}); process.exit(0);`,
      output: /Speaker stream is closed/,
    },
  ];
  // One after the other: several streaming children at once would load the machine enough to
  // make the paced devices of suites running beside this one underrun.
  for (const c of cases) {
    const r = await runNodeChild(c.source, { env: { ...process.env, UV_THREADPOOL_SIZE: '4' } });
    await t.test(c.name, () => {
      assert.equal(r.signal, null, `killed after ${r.ms} ms: ${r.output}`);
      assert.ok(r.ms < BOUND_MS, `took ${r.ms} ms: ${r.output}`);
      assert.match(r.output, c.output ?? /^$/);
    });
  }
});

// The add-on's reallyExit() in place: without it these cases would pass without testing anything.
const loadWrapped = `const before = process.reallyExit; ${load}
  if (process.reallyExit === before) throw new Error('process.reallyExit is not wrapped');`;

test('a program ends with the exit code it asked for, in the main thread and in a worker', async (t) => {
  // Writes wait whenever the program leaves through process.exit(), so the add-on's leaving step
  // runs before the exit. A natural end cannot have one waiting (it would keep the loop alive):
  // there the bridge only plays.
  const endings = [
    { name: 'process.exit(3)', code: 3, source: `${waiting(2)} process.exit(3);` },
    { name: 'process.exitCode = 5 and a natural end', code: 5, source: `${waiting(0)} process.exitCode = 5;` },
    {
      name: 'process.exitCode = 7; process.exit()',
      code: 7,
      source: `${waiting(2)} process.exitCode = 7; process.exit();`,
    },
  ];
  const cases = endings.flatMap((e) => [
    { name: `${e.name} in the main thread`, source: `${loadWrapped} ${e.source}`, status: e.code, output: /^$/ },
    {
      name: `${e.name} in a worker, then process.exit(11) in the main thread`,
      source: `${loadWrapped} ${waiting(2)}
        const { Worker } = require('node:worker_threads');
        const worker = new Worker(${JSON.stringify(`${loadWrapped} ${e.source}`)}, { eval: true });
        worker.on('exit', (code) => { console.log('worker exit code ' + code); process.exit(11); });`,
      status: 11,
      output: new RegExp(`^worker exit code ${e.code}\\n$`),
    },
  ]);
  for (const c of cases) {
    const r = await runNodeChild(c.source, { env: { ...process.env, UV_THREADPOOL_SIZE: '4' } });
    await t.test(c.name, () => {
      assert.equal(r.signal, null, `killed after ${r.ms} ms: ${r.output}`);
      assert.ok(r.ms < BOUND_MS, `took ${r.ms} ms: ${r.output}`);
      assert.match(r.output, c.output);
      assert.equal(r.status, c.status, r.output);
    });
  }
});
