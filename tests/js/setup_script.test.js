'use strict';
// scripts/setup.sh as root, as a user with sudo and as a user without it. Stand-ins for id, sudo
// and apt-get record what the script runs; the stand-in apt-get refuses to run unless "root", as
// the real one does.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { repo } = require('./helpers/addon');

const script = path.join(repo, 'scripts', 'setup.sh');

function stubs(withSudo) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kelvra-setup-'));
  const log = path.join(dir, 'log');
  const write = (name, body) => fs.writeFileSync(path.join(dir, name), `#!/bin/bash\n${body}\n`, { mode: 0o755 });
  write('id', `[ "$1" = -u ] && echo "\${FAKE_UID:-0}"`);
  write('apt-get', `[ "\${FAKE_UID:-0}" = 0 ] || { echo "apt-get: not root" >&2; exit 100; }\necho "apt-get $*" >> "${log}"`);
  if (withSudo) write('sudo', `echo "sudo $*" >> "${log}"\n[ "$1" = -- ] && shift\nFAKE_UID=0 exec "$@"`);
  return { dir, log };
}

const cases = [
  { name: 'as root', uid: '0', sudo: false, status: 0, sudoCalls: 0 },
  { name: 'as a user with sudo', uid: '1000', sudo: true, status: 0, sudoCalls: 1 },
  { name: 'as a user without sudo', uid: '1000', sudo: false, status: 1, sudoCalls: 0 },
];

for (const c of cases) {
  test(`setup.sh ${c.name}`, () => {
    const { dir, log } = stubs(c.sudo);
    // Only the stand-ins and bash itself (no real sudo) are on the PATH; node is left out, so the
    // script also installs it.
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
    if (c.status === 0) {
      assert.deepEqual(apt.map((l) => l.split(' ')[1]), ['update', 'install', 'install'], calls.join('\n'));
      assert.ok(apt[1].includes('libasound2-dev') && apt[2].includes('nodejs'), calls.join('\n'));
    } else {
      assert.deepEqual(apt, []);
      assert.match(r.stderr, /run it as root, or install sudo/);
    }
  });
}
