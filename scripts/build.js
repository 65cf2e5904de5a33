'use strict';
// Builds the add-on with CMake into build/Release/kelvra.node. Run by `npm install` / `npm ci`
// and by `npm run build`; it needs cmake, a C++23 compiler and the -dev packages named in the README.
const { spawnSync } = require('node:child_process');
const path = require('node:path');
const fs = require('node:fs');

const root = path.resolve(__dirname, '..');
const buildDir = path.join(root, 'build', 'cmake-release');

function headersDir() {
  try {
    return path.dirname(require.resolve('node-api-headers/include/node_api.h', { paths: [root] }));
  } catch {
    return '';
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

fs.mkdirSync(buildDir, { recursive: true });
const configure = ['-S', root, '-B', buildDir, '-DCMAKE_BUILD_TYPE=Release', '-DKELVRA_TESTS=OFF', '-DKELVRA_PACKAGE_OUTPUT=ON'];
const hdr = headersDir();
if (hdr) configure.push(`-DKELVRA_NODE_API_HEADERS=${hdr}`);
run('cmake', configure);
run('cmake', ['--build', buildDir, '--target', 'kelvra_node', '--parallel']);
