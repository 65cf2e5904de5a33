'use strict';
// scripts/build.js: how many compilers the install runs at once, from the CPUs, the memory (the
// cgroup's limit or MemAvailable, read from fixture trees) and CMAKE_BUILD_PARALLEL_LEVEL; and, with
// a stand-in cmake that only logs its calls, that the script passes that count to the build, builds
// against its own node-api-headers, and stops before configuring on a bad setting or without them.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { repo } = require('./helpers/addon');

const script = path.join(repo, 'scripts', 'build.js');
const { JOB_MEMORY: J, decideJobs, cgroupMemoryLimit, memoryLimit } = require(script);

const MiB = 2 ** 20;
const GiB = 2 ** 30;

const decisions = [
  { name: 'CPUs only, the memory unknown', cpus: 8, memoryBytes: null, jobs: 8 },
  { name: 'memory for more jobs than CPUs', cpus: 4, memoryBytes: 64 * GiB, jobs: 4, reason: /^4 CPUs, 64\.0 GiB of memory$/ },
  { name: 'memory that holds fewer jobs than CPUs', cpus: 8, memoryBytes: 3 * J + J / 2, jobs: 3, reason: /^8 CPUs, but 1\.8 GiB of memory holds only 3$/ },
  { name: 'memory for exactly two jobs', cpus: 8, memoryBytes: 2 * J, jobs: 2 },
  { name: 'memory a byte short of two jobs', cpus: 8, memoryBytes: 2 * J - 1, jobs: 1 },
  { name: '2 CPUs and 1.5 GiB', cpus: 2, memoryBytes: 1.5 * GiB, jobs: 2 },
  { name: 'very little memory', cpus: 8, memoryBytes: 100 * MiB, jobs: 1 },
  { name: 'no memory at all', cpus: 2, memoryBytes: 0, jobs: 1 },
  { name: 'the variable above the CPUs and the memory', cpus: 2, memoryBytes: 1 * GiB, level: '16', jobs: 16, reason: /^CMAKE_BUILD_PARALLEL_LEVEL=16$/ },
  { name: 'the variable below the CPUs', cpus: 8, memoryBytes: 64 * GiB, level: '1', jobs: 1 },
];

for (const c of decisions) {
  test(`build.js decides: ${c.name}`, () => {
    const env = c.level === undefined ? {} : { CMAKE_BUILD_PARALLEL_LEVEL: c.level };
    const { jobs, reason } = decideJobs({ cpus: c.cpus, memoryBytes: c.memoryBytes, env });
    assert.equal(jobs, c.jobs, reason);
    if (c.reason) assert.match(reason, c.reason);
  });
}

test('build.js refuses a CMAKE_BUILD_PARALLEL_LEVEL that is not a positive whole number', () => {
  for (const level of ['', '0', '-2', 'two', '1.5', ' 4', '4 ', '+4', '1e3', '0x10', '9007199254740992']) {
    assert.throws(
      () => decideJobs({ cpus: 8, memoryBytes: null, env: { CMAKE_BUILD_PARALLEL_LEVEL: level } }),
      (e) => e.message.includes('CMAKE_BUILD_PARALLEL_LEVEL') && e.message.includes(JSON.stringify(level)),
      JSON.stringify(level),
    );
  }
});

// Fixture trees: what /proc and the cgroup mounts show on machines of each kind.
const V1_UNLIMITED = '9223372036854771712\n';
const meminfo = (bytes) => `MemTotal:       32000000 kB\nMemFree:        1000000 kB\nMemAvailable:   ${bytes / 1024} kB\n`;
const mount = {
  root: '21 1 254:0 / / rw,relatime shared:1 - ext4 /dev/vda rw\n',
  v1: '35 31 0:32 / /sys/fs/cgroup/memory rw,relatime shared:14 - cgroup cgroup rw,memory\n' +
    '32 31 0:29 / /sys/fs/cgroup/cpu rw,relatime - cgroup cgroup rw,cpu\n',
  v2: '30 22 0:27 / /sys/fs/cgroup rw,nosuid,nodev - cgroup2 cgroup2 rw,nsdelegate,memory_recursiveprot\n',
  unified: '41 31 0:38 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n',
  // A container's own group mounted as the root of its view.
  v1Container: '35 31 0:32 /docker/abc /sys/fs/cgroup/memory ro,relatime - cgroup cgroup rw,memory\n',
};
const v1 = (limits) => Object.fromEntries(Object.entries(limits).map(([dir, v]) => [`sys/fs/cgroup/memory${dir}/memory.limit_in_bytes`, v]));
const v2 = (limits) => Object.fromEntries(Object.entries(limits).map(([dir, v]) => [`sys/fs/cgroup${dir}/memory.max`, v]));

const trees = [
  {
    name: 'v1, a limit on the own group',
    files: { 'proc/self/cgroup': '4:memory:/app/job\n3:cpu,cpuacct:/\n', 'proc/self/mountinfo': mount.root + mount.v1, 'proc/meminfo': meminfo(8 * GiB),
      ...v1({ '': V1_UNLIMITED, '/app': V1_UNLIMITED, '/app/job': `${1.5 * GiB}\n` }) },
    cgroup: 1.5 * GiB, memory: 1.5 * GiB,
  },
  {
    name: 'v1, unlimited',
    files: { 'proc/self/cgroup': '4:memory:/app/job\n', 'proc/self/mountinfo': mount.root + mount.v1, 'proc/meminfo': meminfo(8 * GiB),
      ...v1({ '': V1_UNLIMITED, '/app': V1_UNLIMITED, '/app/job': V1_UNLIMITED }) },
    cgroup: null, memory: 8 * GiB,
  },
  {
    name: "v1, a parent's limit below the child's",
    files: { 'proc/self/cgroup': '4:memory:/app/job\n', 'proc/self/mountinfo': mount.root + mount.v1, 'proc/meminfo': meminfo(8 * GiB),
      ...v1({ '': V1_UNLIMITED, '/app': `${1 * GiB}\n`, '/app/job': `${4 * GiB}\n` }) },
    cgroup: 1 * GiB, memory: 1 * GiB,
  },
  {
    name: "v1, a group below a container's own, which is mounted as the root",
    files: { 'proc/self/cgroup': '4:memory:/docker/abc/worker\n', 'proc/self/mountinfo': mount.root + mount.v1Container, 'proc/meminfo': meminfo(8 * GiB),
      ...v1({ '': `${2 * GiB}\n`, '/worker': `${1 * GiB}\n` }) },
    cgroup: 1 * GiB, memory: 1 * GiB,
  },
  {
    name: 'v2, a limit on the own group',
    files: { 'proc/self/cgroup': '0::/user.slice/job\n', 'proc/self/mountinfo': mount.root + mount.v2, 'proc/meminfo': meminfo(8 * GiB),
      ...v2({ '/user.slice': 'max\n', '/user.slice/job': `${1 * GiB}\n` }) },
    cgroup: 1 * GiB, memory: 1 * GiB,
  },
  {
    name: 'v2, max all the way up',
    files: { 'proc/self/cgroup': '0::/user.slice/job\n', 'proc/self/mountinfo': mount.root + mount.v2, 'proc/meminfo': meminfo(8 * GiB),
      ...v2({ '/user.slice': 'max\n', '/user.slice/job': 'max\n' }) },
    cgroup: null, memory: 8 * GiB,
  },
  {
    name: "v2, a parent's limit below the child's",
    files: { 'proc/self/cgroup': '0::/user.slice/job\n', 'proc/self/mountinfo': mount.root + mount.v2, 'proc/meminfo': meminfo(8 * GiB),
      ...v2({ '/user.slice': `${768 * MiB}\n`, '/user.slice/job': `${3 * GiB}\n` }) },
    cgroup: 768 * MiB, memory: 768 * MiB,
  },
  {
    name: 'v1 memory beside a v2 mount without the memory controller',
    files: { 'proc/self/cgroup': '4:memory:/app\n0::/\n', 'proc/self/mountinfo': mount.root + mount.v1 + mount.unified, 'proc/meminfo': meminfo(8 * GiB),
      ...v1({ '': V1_UNLIMITED, '/app': `${3 * GiB}\n` }) },
    cgroup: 3 * GiB, memory: 3 * GiB,
  },
  {
    name: 'a cgroup limit above what the machine has free',
    files: { 'proc/self/cgroup': '0::/job\n', 'proc/self/mountinfo': mount.root + mount.v2, 'proc/meminfo': meminfo(2 * GiB),
      ...v2({ '/job': `${64 * GiB}\n` }) },
    cgroup: 64 * GiB, memory: 2 * GiB,
  },
  {
    name: 'no cgroup mount',
    files: { 'proc/self/cgroup': '4:memory:/app\n0::/\n', 'proc/self/mountinfo': mount.root, 'proc/meminfo': meminfo(6 * GiB),
      ...v1({ '/app': `${1 * GiB}\n` }) },
    cgroup: null, memory: 6 * GiB,
  },
  {
    name: 'a cgroup limit, no /proc/meminfo',
    files: { 'proc/self/cgroup': '0::/job\n', 'proc/self/mountinfo': mount.v2, ...v2({ '/job': `${5 * GiB}\n` }) },
    cgroup: 5 * GiB, memory: 5 * GiB,
  },
  { name: 'nothing to read', files: {}, cgroup: null, memory: null },
];

for (const c of trees) {
  test(`build.js reads the memory: ${c.name}`, (t) => {
    const root = fs.mkdtempSync(path.join(os.tmpdir(), 'kelvra-cgroup-'));
    t.after(() => fs.rmSync(root, { recursive: true, force: true }));
    for (const [file, text] of Object.entries(c.files)) {
      fs.mkdirSync(path.join(root, path.dirname(file)), { recursive: true });
      fs.writeFileSync(path.join(root, file), text);
    }
    assert.equal(cgroupMemoryLimit({ root }), c.cgroup);
    assert.equal(memoryLimit({ root }), c.memory);
  });
}

// A stand-in cmake first on the PATH logs each call's arguments and the variable it saw, and builds
// nothing.
function standIn(t) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kelvra-build-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const log = path.join(dir, 'cmake.log');
  fs.writeFileSync(
    path.join(dir, 'cmake'),
    `#!/bin/bash\necho "cmake $* [CMAKE_BUILD_PARALLEL_LEVEL=\${CMAKE_BUILD_PARALLEL_LEVEL-unset}]" >> "${log}"\n`,
    { mode: 0o755 },
  );
  return { dir, log };
}

function runScript(stub, { file = script, env = {}, prefix = [] } = {}) {
  const base = { ...process.env, PATH: `${stub.dir}:${process.env.PATH}` };
  delete base.CMAKE_BUILD_PARALLEL_LEVEL;
  const [cmd, ...args] = [...prefix, process.execPath, file];
  const r = spawnSync(cmd, args, {
    env: { ...base, ...env },
    encoding: 'utf8',
    timeout: 60000,
  });
  const calls = fs.existsSync(stub.log) ? fs.readFileSync(stub.log, 'utf8').trim().split('\n') : [];
  return { ...r, calls };
}

const headers = path.dirname(require.resolve('node-api-headers/include/node_api.h', { paths: [repo] }));
const buildDir = path.join(repo, 'build', 'cmake-release');

const runs = [
  // One CPU allowed: the count follows the affinity, not the machine's CPUs.
  { name: 'on one CPU', prefix: ['taskset', '-c', '0'], jobs: 1, line: /building with 1 parallel job \(1 CPU, / },
  { name: 'with CMAKE_BUILD_PARALLEL_LEVEL=3', env: { CMAKE_BUILD_PARALLEL_LEVEL: '3' }, jobs: 3, line: /building with 3 parallel jobs \(CMAKE_BUILD_PARALLEL_LEVEL=3\)/ },
  { name: 'with CMAKE_BUILD_PARALLEL_LEVEL above the CPUs', env: { CMAKE_BUILD_PARALLEL_LEVEL: '64' }, prefix: ['taskset', '-c', '0'], jobs: 64 },
];

for (const c of runs) {
  test(`build.js passes its count to the build ${c.name}`, (t) => {
    const stub = standIn(t);
    const r = runScript(stub, c);
    assert.equal(r.status, 0, r.stderr);
    assert.equal(r.calls.length, 2, r.calls.join('\n'));
    assert.ok(r.calls[0].includes(` -DKELVRA_NODE_API_HEADERS=${headers} `), r.calls[0]);
    assert.match(r.calls[1], new RegExp(`^cmake --build ${buildDir} --target kelvra_node --parallel ${c.jobs} \\[`));
    const said = r.stdout.split('\n').filter((l) => l.startsWith('kelvra: building with'));
    assert.equal(said.length, 1, r.stdout);
    assert.match(said[0], new RegExp(`^kelvra: building with ${c.jobs} parallel jobs? \\(.*\\); set CMAKE_BUILD_PARALLEL_LEVEL to change it$`));
    if (c.line) assert.match(said[0], c.line);
  });
}

const refusals = [
  { name: 'CMAKE_BUILD_PARALLEL_LEVEL=0', env: { CMAKE_BUILD_PARALLEL_LEVEL: '0' }, stderr: /^kelvra: CMAKE_BUILD_PARALLEL_LEVEL must be a positive whole number of jobs, not "0"\n$/ },
  { name: 'an empty CMAKE_BUILD_PARALLEL_LEVEL', env: { CMAKE_BUILD_PARALLEL_LEVEL: '' }, stderr: /CMAKE_BUILD_PARALLEL_LEVEL.*not ""/ },
  { name: 'CMAKE_BUILD_PARALLEL_LEVEL=two', env: { CMAKE_BUILD_PARALLEL_LEVEL: 'two' }, stderr: /CMAKE_BUILD_PARALLEL_LEVEL.*not "two"/ },
  { name: 'no node-api-headers beside the package', bare: true, stderr: /^kelvra: cannot find node-api-headers\/include\/node_api\.h from .*node-api-headers, which is not installed \(for a kelvra folder .* run npm install in that folder first\)\n$/ },
];

for (const c of refusals) {
  test(`build.js stops before configuring with ${c.name}`, (t) => {
    const stub = standIn(t);
    let file = script;
    let pkg = repo;
    if (c.bare) {
      // The script alone in a package without node_modules, and no global folders to find one in.
      pkg = path.join(stub.dir, 'pkg');
      file = path.join(pkg, 'scripts', 'build.js');
      fs.mkdirSync(path.dirname(file), { recursive: true });
      fs.copyFileSync(script, file);
    }
    const r = runScript(stub, { file, env: { ...c.env, ...(c.bare && { HOME: stub.dir, NODE_PATH: '' }) } });
    assert.equal(r.status, 1, r.stderr);
    assert.match(r.stderr, c.stderr);
    assert.deepEqual(r.calls, []);
    if (c.bare) assert.equal(fs.existsSync(path.join(pkg, 'build')), false);
  });
}
