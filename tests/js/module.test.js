'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { Worker } = require('node:worker_threads');

const fs = require('node:fs');
const os = require('node:os');
const { addonPath: root, repo } = require('./helpers/addon');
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

test('version is a static, read-only, hidden, fixed function on both classes', () => {
  for (const cls of [KelvraBridge, KelvraOutputBridge]) {
    const d = Object.getOwnPropertyDescriptor(cls, 'version');
    assert.equal(typeof d.value, 'function');
    assert.equal(d.writable, false);
    assert.equal(d.enumerable, false);
    assert.equal(d.configurable, false);
    assert.ok(!Object.keys(cls).includes('version'));
    const original = cls.version;
    assert.throws(() => { 'use strict'; cls.version = () => 1; }, TypeError);
    assert.equal(cls.version, original);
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
    parentPort.postMessage({ keys: Object.keys(addon), version: v,
      isOwn: addon.KelvraBridge !== undefined && typeof addon.KelvraBridge.version === 'function' });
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
  }
  await Promise.all(workers.map((w) => w.terminate()));
});
