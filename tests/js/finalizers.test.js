'use strict';
// Native states belong to their JavaScript objects: collecting the objects releases them. Runs in
// a child process of its own so that it can expose gc() and measure its own memory.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { alsaWorldDir } = require('./helpers/alsa_world');

const { addonPath: root } = require('./helpers/addon');

const child = `
  const { KelvraBridge, KelvraOutputBridge } = require(${JSON.stringify(root)});
  const ROUNDS = 12, PER_ROUND = 5000;
  let collected = 0;
  const registry = new FinalizationRegistry(() => { collected++; });
  // Node-API finalizers run after the collection, from the event loop: give them a turn.
  const settle = async () => { for (let i = 0; i < 3; i++) { globalThis.gc(); await new Promise(setImmediate); } };
  (async () => {
    const rss = [];
    for (let round = 0; round < ROUNDS; round++) {
      for (let i = 0; i < PER_ROUND; i++) {
        registry.register(new KelvraBridge({ format: 'float32', device: null }), 0);
        registry.register(new KelvraOutputBridge(), 0);
      }
      await settle();
      rss.push(process.memoryUsage().rss);
    }
    process.stdout.write(JSON.stringify({ rss, collected, made: ROUNDS * PER_ROUND * 2 }));
  })();
`;

// ASan keeps freed memory in quarantine, so resident size says nothing about leaks there; the
// sanitizer run still exercises every finalizer for memory errors through the other suites.
const underAsan = (process.env.LD_PRELOAD || '').includes('libasan');

test('thousands of collected bridges do not grow memory without bound', { skip: underAsan && 'RSS is not meaningful under ASan' }, () => {
  const r = spawnSync(process.execPath, ['--expose-gc', '-e', child], {
    env: { ...process.env, ALSA_CONFIG_PATH: path.join(alsaWorldDir(), 'devices.conf') },
    encoding: 'utf8',
    timeout: 120000,
  });
  assert.equal(r.status, 0, r.stderr);
  const { rss, collected, made } = JSON.parse(r.stdout);
  assert.ok(collected > made / 2, `only ${collected} of ${made} objects were collected`);
  // After warm-up, later rounds reuse what earlier ones freed.
  const growth = rss[rss.length - 1] - rss[2];
  assert.ok(growth < 12 * 1024 * 1024, `rss grew by ${growth} bytes over ${rss.length - 3} rounds`);
});
