'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { Worker } = require('node:worker_threads');

const fs = require('node:fs');
const os = require('node:os');
const { addonPath: root, repo } = require('./helpers/addon');
const { useAlsaWorld } = require('./helpers/alsa_world');

// openAsync resolves devices: give it a known world rather than the machine's.
useAlsaWorld('devices');
const addon = require(root);
const { KelvraBridge, KelvraOutputBridge } = addon;

test('exports exactly the two classes, in order', () => {
  assert.deepEqual(Reflect.ownKeys(addon), ['KelvraBridge', 'KelvraOutputBridge']);
  assert.equal(typeof KelvraBridge, 'function');
  assert.equal(typeof KelvraOutputBridge, 'function');
  assert.equal(KelvraBridge.name, 'KelvraBridge');
  assert.equal(KelvraOutputBridge.name, 'KelvraOutputBridge');
});

test('the package root is the built add-on; without a build it says how to get one', () => {
  if (fs.existsSync(path.join(repo, 'build/Release/kelvra.node'))) {
    assert.equal(require(repo), require(path.join(repo, 'build/Release/kelvra.node')));
  }
  const bare = fs.mkdtempSync(path.join(os.tmpdir(), 'kelvra-unbuilt-'));
  try {
    fs.copyFileSync(path.join(repo, 'index.js'), path.join(bare, 'index.js'));
    assert.throws(() => require(bare), (err) => {
      assert.match(err.message, /^kelvra: the native add-on has not been built \(.*kelvra\.node is missing\)/);
      assert.match(err.message, /npm rebuild kelvra/);
      assert.equal(err.cause.code, 'MODULE_NOT_FOUND');
      return true;
    });
  } finally {
    fs.rmSync(bare, { recursive: true, force: true });
  }
});

test('the add-on file exports only its module entry point', () => {
  const file = require.resolve(root.endsWith('.node') ? root : path.join(root, 'build/Release/kelvra.node'));
  const defined = execFileSync('nm', ['-D', '--defined-only', file], { encoding: 'utf8' })
    .trim().split('\n').map((line) => line.split(' ').pop());
  assert.deepEqual(defined, ['napi_register_module_v1']);
});

test('version and openAsync are static, read-only, hidden, fixed functions on both classes', () => {
  for (const cls of [KelvraBridge, KelvraOutputBridge]) {
    for (const name of ['version', 'openAsync']) {
      const d = Object.getOwnPropertyDescriptor(cls, name);
      assert.equal(typeof d.value, 'function', name);
      assert.equal(d.writable, false, name);
      assert.equal(d.enumerable, false, name);
      assert.equal(d.configurable, false, name);
      const original = cls[name];
      assert.throws(() => { 'use strict'; cls[name] = () => 1; }, TypeError);
      assert.equal(cls[name], original);
      assert.equal(Object.getOwnPropertyDescriptor(cls.prototype, name), undefined, name);
    }
    assert.deepEqual(Object.keys(cls), []);
  }
});

test('each prototype carries its recorded members: methods as open data properties, getters without setters', () => {
  const recorded = [
    [KelvraBridge, ['isOpen', 'start', 'stop', 'vadProbability']],
    [KelvraOutputBridge, ['drain', 'drainAsync', 'isPlaying', 'stop', 'write', 'writeAsync']],
  ];
  const getters = ['isOpen', 'vadProbability', 'isPlaying'];
  for (const [cls, members] of recorded) {
    assert.deepEqual(Object.getOwnPropertyNames(cls.prototype).filter((n) => n !== 'constructor'), members);
    for (const name of members) {
      const d = Object.getOwnPropertyDescriptor(cls.prototype, name);
      assert.equal(d.enumerable && d.configurable, true, name);
      if (getters.includes(name)) {
        assert.equal(typeof d.get, 'function', name);
        assert.equal(d.set, undefined, name);
      } else {
        assert.equal(typeof d.value, 'function', name);
        assert.equal(d.writable, true, name);
      }
    }
  }
});

test('version() returns a fresh VersionInfo, equal on both classes and however it is called', () => {
  const a = KelvraBridge.version();
  const b = KelvraBridge.version();
  assert.notEqual(a, b);
  assert.deepEqual(Object.keys(a), ['kelvra', 'audioBackend']);
  assert.equal(a.kelvra, '4.3.0');
  assert.match(a.audioBackend, /^[^ ]+ \d+\.\d+$/);
  assert.deepEqual(KelvraOutputBridge.version(), a);

  const detached = KelvraOutputBridge.version;
  for (const self of [undefined, null, 42, {}, KelvraBridge]) {
    assert.deepEqual(detached.call(self, 1, 'two', {}), a);
  }
  const d = Object.getOwnPropertyDescriptor(a, 'kelvra');
  assert.equal(d.writable && d.enumerable && d.configurable, true);
});

test('worker threads loading at the same time each get working classes', async () => {
  const code = `
    const { parentPort, workerData } = require('node:worker_threads');
    const addon = require(workerData.root);
    const v = addon.KelvraOutputBridge.version();
    (async () => {
      // openAsync builds its instances from this environment's own classes.
      const opened = [await addon.KelvraBridge.openAsync(), await addon.KelvraOutputBridge.openAsync()];
      parentPort.postMessage({ keys: Object.keys(addon), version: v,
        isOwn: addon.KelvraBridge !== undefined && typeof addon.KelvraBridge.version === 'function',
        opened: [opened[0] instanceof addon.KelvraBridge, opened[1] instanceof addon.KelvraOutputBridge] });
    })();
  `;
  const workers = Array.from({ length: 6 }, () => new Worker(code, { eval: true, workerData: { root } }));
  // The main thread keeps using its own classes while the workers register theirs.
  for (let i = 0; i < 100; i++) KelvraBridge.version();
  const results = await Promise.all(workers.map((w) => new Promise((resolve, reject) => {
    w.once('message', resolve);
    w.once('error', reject);
  })));
  for (const r of results) {
    assert.deepEqual(r.keys, ['KelvraBridge', 'KelvraOutputBridge']);
    assert.deepEqual(r.version, KelvraBridge.version());
    assert.equal(r.isOwn, true);
    assert.deepEqual(r.opened, [true, true]);
  }
  // The workers' registrations did not take the main thread's classes away.
  assert.ok(await KelvraBridge.openAsync() instanceof KelvraBridge);
  assert.ok(await KelvraOutputBridge.openAsync() instanceof KelvraOutputBridge);
  await Promise.all(workers.map((w) => w.terminate()));
  assert.ok(await KelvraOutputBridge.openAsync() instanceof KelvraOutputBridge);
});
