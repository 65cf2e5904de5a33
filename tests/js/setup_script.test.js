'use strict';
// scripts/setup.sh as root, as a user with sudo and as a user without it, and with a node that is
// missing, too old or new enough. Stand-ins for id, sudo, apt-get, apt-cache and node record what
// the script runs; the stand-in apt-get refuses to run unless "root", as the real one does, and
// installing nodejs puts a node of the offered version on the PATH.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { repo } = require('./helpers/addon');

const script = path.join(repo, 'scripts', 'setup.sh');

function stubs({ sudo, node, offered }) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kelvra-setup-'));
  const log = path.join(dir, 'log');
  const write = (name, body) => fs.writeFileSync(path.join(dir, name), `#!/bin/bash\n${body}\n`, { mode: 0o755 });
  const nodeStub = (major) => `[ "$1" = --version ] && echo "v${major}.1.0" || echo "${major}"`;
  write('id', `[ "$1" = -u ] && echo "\${FAKE_UID:-0}"`);
  write(
    'apt-get',
    `[ "\${FAKE_UID:-0}" = 0 ] || { echo "apt-get: not root" >&2; exit 100; }\n` +
      `echo "apt-get $*" >> "${log}"\n` +
      `case " $* " in *" nodejs "*) printf '%s\\n' '#!/bin/bash' '${nodeStub(offered)}' > "${dir}/node"; /bin/chmod +x "${dir}/node" ;; esac`,
  );
  write('apt-cache', `printf 'nodejs:\\n  Installed: (none)\\n  Candidate: ${offered}.2.0+dfsg-1\\n'`);
  if (node) write('node', nodeStub(node));
  if (sudo) write('sudo', `echo "sudo $*" >> "${log}"\n[ "$1" = -- ] && shift\nFAKE_UID=0 exec "$@"`);
  return { dir, log };
}

const cases = [
  { name: 'as root, without node', uid: '0', offered: 20, status: 0, sudoCalls: 0, installs: ['update', 'install', 'install'] },
  { name: 'as a user with sudo, without node', uid: '1000', sudo: true, offered: 22, status: 0, sudoCalls: 1, installs: ['update', 'install', 'install'] },
  { name: 'as a user without sudo', uid: '1000', offered: 20, status: 1, sudoCalls: 0, installs: [], stderr: /run it as root, or install sudo/ },
  { name: 'as root, with node 20', uid: '0', node: 20, offered: 18, status: 0, sudoCalls: 0, installs: ['update', 'install'] },
  { name: 'as root, with node 18', uid: '0', node: 18, offered: 18, status: 1, sudoCalls: 0, installs: ['update', 'install'], stderr: /needs Node\.js 20 or later; this machine's node is v18\.1\.0/ },
  { name: 'as root, without node, only nodejs 18 offered', uid: '0', offered: 18, status: 1, sudoCalls: 0, installs: ['update', 'install'], stderr: /needs Node\.js 20 or later with npm.*offer nodejs 18/s },
];

for (const c of cases) {
  test(`setup.sh ${c.name}`, () => {
    const { dir, log } = stubs(c);
    // Only the stand-ins and bash itself (no real sudo, no real node) are on the PATH.
    fs.symlinkSync(spawnSync('bash', ['-c', 'command -v bash'], { encoding: 'utf8' }).stdout.trim(), path.join(dir, 'bash'));
    const r = spawnSync(path.join(dir, 'bash'), [script], {
      env: { PATH: dir, FAKE_UID: c.uid },
      encoding: 'utf8',
      timeout: 30000,
    });
    const calls = fs.existsSync(log) ? fs.readFileSync(log, 'utf8').trim().split('\n') : [];
    fs.rmSync(dir, { recursive: true, force: true });
    assert.equal(r.status, c.status, r.stderr);
    assert.equal(calls.filter((l) => l.startsWith('sudo ')).length, c.sudoCalls, calls.join('\n'));
    const apt = calls.filter((l) => l.startsWith('apt-get '));
    assert.deepEqual(apt.map((l) => l.split(' ')[1]), c.installs, calls.join('\n'));
    if (apt.length > 1) assert.ok(apt[1].includes('libasound2-dev'), calls.join('\n'));
    if (apt.length > 2) assert.ok(apt[2].includes('nodejs'), calls.join('\n'));
    if (c.stderr) assert.match(r.stderr, c.stderr);
  });
}
