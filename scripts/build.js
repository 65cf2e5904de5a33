'use strict';
// Builds the add-on with CMake into build/Release/kelvra.node. Run by `npm install` / `npm ci`
// and by `npm run build`; it needs cmake, a C++23 compiler and the -dev packages named in the README.
//
// The build runs as many compilers at once as this process may use CPUs, fewer when the memory it
// may use cannot hold that many (a small machine or container otherwise gets its compilers
// OOM-killed), or exactly CMAKE_BUILD_PARALLEL_LEVEL when the user sets it. The decision is made by
// the pure functions exported below; the build itself runs only when this file is run as a script.
const { spawnSync } = require('node:child_process');
const path = require('node:path');
const fs = require('node:fs');
const os = require('node:os');

const root = path.resolve(__dirname, '..');
const buildDir = path.join(root, 'build', 'cmake-release');

// Memory one build job may take. The heaviest compile of the package's sources with the release
// flags configured below (-O3 -DNDEBUG, GCC 12) peaks at 373 MiB resident (bindings/node/src/async.cpp;
// every command of the build's compile_commands.json run under `/usr/bin/time -f %M`); most others
// stay between 100 and 350 MiB, and the link of kelvra.node takes 31 MiB. The rest up to 512 MiB is
// for the assembler, make, and the page cache that a memory cgroup charges to the build: an install
// with two jobs in a 1.5 GiB cgroup peaked at 696 MiB charged.
const JOB_MEMORY = 512 * 2 ** 20;

const GiB = 2 ** 30;

// The value of CMAKE_BUILD_PARALLEL_LEVEL as a job count: digits only, at least 1, a safe integer.
function parseLevel(value) {
  const n = /^[0-9]+$/.test(value) ? Number(value) : NaN;
  if (!Number.isSafeInteger(n) || n < 1) {
    throw new Error(`CMAKE_BUILD_PARALLEL_LEVEL must be a positive whole number of jobs, not ${JSON.stringify(value)}`);
  }
  return n;
}

// How many compilers to run at once. `cpus` is how many CPUs the process may use, `memoryBytes` the
// memory it may use (null when unknown, which leaves the CPUs to decide). Throws on a bad
// CMAKE_BUILD_PARALLEL_LEVEL.
function decideJobs({ cpus, memoryBytes, env = {} }) {
  const plural = (n, word) => `${n} ${word}${n === 1 ? '' : 's'}`;
  const said = env.CMAKE_BUILD_PARALLEL_LEVEL;
  if (said !== undefined) {
    const jobs = parseLevel(said);
    return { jobs, reason: `CMAKE_BUILD_PARALLEL_LEVEL=${said}` };
  }
  const byCpu = Math.max(1, cpus);
  if (memoryBytes === null || memoryBytes === undefined) {
    return { jobs: byCpu, reason: `${plural(byCpu, 'CPU')}, memory unknown` };
  }
  const byMemory = Math.max(1, Math.floor(memoryBytes / JOB_MEMORY));
  const memory = `${(memoryBytes / GiB).toFixed(1)} GiB of memory`;
  if (byMemory < byCpu) {
    return { jobs: byMemory, reason: `${plural(byCpu, 'CPU')}, but ${memory} holds only ${byMemory}` };
  }
  return { jobs: byCpu, reason: `${plural(byCpu, 'CPU')}, ${memory}` };
}

// Reads a file below `root` (the machine's / outside the tests), or null when it cannot be read.
function reader(rootDir) {
  return (file) => {
    try {
      return fs.readFileSync(path.join(rootDir, file), 'utf8');
    } catch {
      return null;
    }
  };
}

// A byte count from a cgroup limit file; null for no limit: v2's "max", or v1's "unlimited", which
// is a page-rounded LONG_MAX and so far beyond any exact Number.
function parseLimit(text) {
  if (text === null) return null;
  const t = text.trim();
  if (!/^[0-9]+$/.test(t)) return null;
  const n = Number(t);
  return Number.isSafeInteger(n) ? n : null;
}

// Mountinfo writes space, tab, newline and backslash in paths as octal escapes.
const unescapeMount = (s) => s.replace(/\\([0-7]{3})/g, (_, o) => String.fromCharCode(parseInt(o, 8)));

// The smallest memory limit of this process's cgroups, v1 and v2, counting every ancestor up to the
// root of the mount (a parent's limit binds its children too); null when none is set or no memory
// cgroup is mounted.
function cgroupMemoryLimit({ root: rootDir = '/' } = {}) {
  const read = reader(rootDir);
  const own = read('/proc/self/cgroup');
  const mounts = read('/proc/self/mountinfo');
  if (own === null || mounts === null) return null;

  // The process's path in the v1 memory hierarchy and in the v2 one.
  const paths = { v1: null, v2: null };
  for (const line of own.split('\n')) {
    const m = /^(\d+):([^:]*):(.*)$/.exec(line);
    if (!m) continue;
    if (m[1] === '0' && m[2] === '') paths.v2 = m[3];
    else if (m[2].split(',').includes('memory')) paths.v1 = m[3];
  }

  let limit = null;
  for (const line of mounts.split('\n')) {
    const [left, right] = line.split(' - ');
    if (!right) continue;
    const fields = left.split(' ');
    const [fstype, , superOptions = ''] = right.split(' ');
    let version;
    if (fstype === 'cgroup' && superOptions.split(',').includes('memory')) version = 'v1';
    else if (fstype === 'cgroup2') version = 'v2';
    else continue;
    const cgroupPath = paths[version];
    if (cgroupPath === null) continue;
    const mountRoot = unescapeMount(fields[3]);
    const mountPoint = unescapeMount(fields[4]);
    // The mount shows the hierarchy from mountRoot down; a cgroup outside it (another namespace's
    // view) is taken to be the mount point itself, which is what a container sees as its own.
    const rel = path.posix.relative(mountRoot, cgroupPath);
    let dir = rel === '..' || rel.startsWith('../') ? mountPoint : path.posix.join(mountPoint, rel);
    const file = version === 'v1' ? 'memory.limit_in_bytes' : 'memory.max';
    for (;;) {
      const n = parseLimit(read(path.posix.join(dir, file)));
      if (n !== null && (limit === null || n < limit)) limit = n;
      if (dir === mountPoint || !dir.startsWith(mountPoint)) break;
      dir = path.posix.dirname(dir);
    }
  }
  return limit;
}

// MemAvailable of /proc/meminfo in bytes, or null.
function memAvailable({ root: rootDir = '/' } = {}) {
  const m = /^MemAvailable:\s+(\d+) kB$/m.exec(reader(rootDir)('/proc/meminfo') ?? '');
  return m ? Number(m[1]) * 1024 : null;
}

// The memory the build may use: the cgroup's limit, but no more than the machine has free.
function memoryLimit({ root: rootDir = '/' } = {}) {
  const known = [cgroupMemoryLimit({ root: rootDir }), memAvailable({ root: rootDir })].filter((n) => n !== null);
  return known.length ? Math.min(...known) : null;
}

// The directory of node_api.h from the package's own node-api-headers dependency.
function nodeApiHeaders(from = root) {
  try {
    return path.dirname(require.resolve('node-api-headers/include/node_api.h', { paths: [from] }));
  } catch {
    throw new Error(
      `cannot find node-api-headers/include/node_api.h from ${from}: kelvra builds against the ` +
        'headers of its dependency node-api-headers, which is not installed (for a kelvra folder that ' +
        'an app installs as a link, run npm install in that folder first)',
    );
  }
}

function run(cmd, args) {
  const r = spawnSync(cmd, args, { stdio: 'inherit', cwd: root });
  if (r.error) {
    console.error(`kelvra: could not run ${cmd}: ${r.error.message}`);
    process.exit(1);
  }
  if (r.status !== 0) process.exit(r.status ?? 1);
}

function main() {
  let decision, headers;
  try {
    decision = decideJobs({ cpus: os.availableParallelism(), memoryBytes: memoryLimit(), env: process.env });
    headers = nodeApiHeaders();
  } catch (e) {
    console.error(`kelvra: ${e.message}`);
    process.exit(1);
  }
  fs.mkdirSync(buildDir, { recursive: true });
  run('cmake', [
    '-S', root, '-B', buildDir, '-DCMAKE_BUILD_TYPE=Release', '-DKELVRA_TESTS=OFF', '-DKELVRA_PACKAGE_OUTPUT=ON',
    `-DKELVRA_NODE_API_HEADERS=${headers}`,
  ]);
  const { jobs, reason } = decision;
  console.log(
    `kelvra: building with ${jobs} parallel job${jobs === 1 ? '' : 's'} (${reason}); set CMAKE_BUILD_PARALLEL_LEVEL to change it`,
  );
  run('cmake', ['--build', buildDir, '--target', 'kelvra_node', '--parallel', String(jobs)]);
}

module.exports = { JOB_MEMORY, decideJobs, cgroupMemoryLimit, memAvailable, memoryLimit, nodeApiHeaders };

if (require.main === module) main();
