#!/usr/bin/env bash
# Tests the package as users get it. Packs kelvra (npm pack), installs the tarball into a fresh app
# outside the checkout and checks there that the app gets a working add-on (tests/package/check.js:
# require, version(), the devices of a small ALSA world, a write and drain on its null PCM, capture):
#
#   1. with the machine's npm and Node.js;
#   2. with npm 12 on Node.js 24 (both pinned, fetched by scripts/pinned-tool.js; npm 12 then
#      fetches itself again into a fresh cache whose path holds sh's special characters, and that
#      copy does the install).
#
# Each follows the README's steps for its npm: npm 11 runs kelvra's install script with a warning;
# npm 12 installs with the script blocked, require('kelvra') throws the not-built message, and
# `npm install-scripts approve kelvra` then `npm rebuild kelvra` build it.
#
# The apps run in a clean environment: nothing of an `npm run` around this script, of kelvra's own
# development settings, of the user's npm configuration or of NODE_OPTIONS and NODE_PATH reaches
# them, so an install step that the README does not name fails here, and a user's settings change
# nothing.
# A file that package.json's "files" leaves out fails the build or the check.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD

work=$(mktemp -d "${TMPDIR:-/tmp}/kelvra-package-XXXXXX")
trap 'rm -rf "$work"' EXIT

passed=0
failed=0
pass() { echo "ok: $1"; passed=$((passed + 1)); }
fail() { echo "not ok: $1" >&2; failed=$((failed + 1)); }

# The apps get npm's defaults: empty user and global npmrc files of their own, so neither the user's
# ~/.npmrc (ignore-scripts, strict-allow-scripts, nodedir, ...) nor the global npmrc changes what
# they do. Only what reaches the registry from this machine is carried over, into their global
# file: the registry, its CA file, proxies and strict-ssl, as the machine's npm has them.
userrc=$work/npmrc-user
globalrc=$work/npmrc-global
: >"$userrc"
npm config get registry cafile proxy https-proxy noproxy strict-ssl 2>/dev/null |
  grep -Ev '^[^=]+=(null|undefined)?$' >"$globalrc" || true

# Runs a command as an app of a user would: without npm_* and NODE_* variables (NODE_OPTIONS,
# NODE_PATH), without kelvra's development settings, with npm's defaults and the PATH given.
# NODE_EXTRA_CA_CERTS stays: like the CA file above it is only how this machine trusts the registry.
clean() {
  local path=$1
  shift
  local unset=()
  local name
  while IFS= read -r name; do
    case $name in
      NODE_EXTRA_CA_CERTS) ;;
      npm_* | NPM_* | NODE_* | ONNXRUNTIME_NODE_INSTALL | KELVRA_* | ALSA_CONFIG_PATH | ORT_*) unset+=(-u "$name") ;;
    esac
  done < <(compgen -e)
  env "${unset[@]}" PATH="$path" NPM_CONFIG_USERCONFIG="$userrc" NPM_CONFIG_GLOBALCONFIG="$globalrc" "$@"
}

# Runs a step with its output in a log; on failure shows the log's end.
step() {
  local name=$1 log=$2
  shift 2
  if "$@" >"$log" 2>&1; then
    return 0
  fi
  echo "--- $name failed; the end of $log:" >&2
  tail -n 40 "$log" >&2
  return 1
}

new_app() {
  local dir=$1
  mkdir -p "$dir"
  printf '{\n  "name": "kelvra-package-app",\n  "version": "1.0.0",\n  "private": true\n}\n' >"$dir/package.json"
  cp "$repo/tests/package/check.js" "$dir/check.js"
}

version=$(node -p "require('./package.json').version")
tarball=$(npm pack --silent --pack-destination "$work" | tail -n 1)
tarball=$work/$tarball
[ -f "$tarball" ] || { echo "test-package: npm pack made no tarball" >&2; exit 1; }
echo "packed $(basename "$tarball") ($(tar -tzf "$tarball" | wc -l) files)"

# Installs the tarball into a fresh app the README's way for the npm on `path`, then checks the app.
# npm 11 runs kelvra's install script with a warning. npm 12 blocks it: the install succeeds, the
# add-on is missing until `npm install-scripts approve kelvra` and `npm rebuild kelvra`.
install_and_check() {
  local label=$1 path=$2 app=$3
  new_app "$app"
  local major log=$app.install.log
  major=$(clean "$path" npm --version | cut -d. -f1)
  if ! step "$label: npm install" "$log" clean "$path" bash -c 'cd "$1" && npm install "$2"' _ "$app" "$tarball"; then
    fail "$label: npm install succeeds"
    return
  fi
  if [ "$major" -ge 12 ]; then
    if grep -q "install scripts blocked" "$log" && grep -q "kelvra@$version (install: node scripts/build.js)" "$log"; then
      pass "$label: npm install succeeds with kelvra's install script blocked"
    else
      cat "$log" >&2
      fail "$label: npm install succeeds with kelvra's install script blocked"
    fi
    if step "$label: check" "$app.unbuilt.log" clean "$path" bash -c 'cd "$1" && node check.js --not-built' _ "$app"; then
      pass "$label: require('kelvra') says the add-on has not been built"
    else
      fail "$label: require('kelvra') says the add-on has not been built"
    fi
    if step "$label: approve and rebuild" "$app.rebuild.log" clean "$path" \
      bash -c 'cd "$1" && npm install-scripts approve kelvra && npm rebuild kelvra' _ "$app"; then
      pass "$label: npm install-scripts approve kelvra, then npm rebuild kelvra"
    else
      fail "$label: npm install-scripts approve kelvra, then npm rebuild kelvra"
      return
    fi
  else
    if grep -q "kelvra@$version (install: node scripts/build.js)" "$log"; then
      pass "$label: npm install runs kelvra's install script, with a warning"
    else
      cat "$log" >&2
      fail "$label: npm install runs kelvra's install script, with a warning"
    fi
  fi
  if step "$label: check" "$app.check.log" clean "$path" bash -c 'cd "$1" && node check.js "$2"' _ "$app" "$version"; then
    cat "$app.check.log"
    pass "$label: the app uses kelvra"
  else
    fail "$label: the app uses kelvra"
  fi
}

# 1. The machine's npm and Node.js.
label="npm $(npm --version) on Node.js $(node --version)"
echo "=== $label"
install_and_check "$label" "$PATH" "$work/app-machine"

# 2. npm 12 on Node.js 24, pinned.
# The wrapper runs npm 12's npm-cli.js with Node.js 24; any path must survive it, so each one is
# quoted for sh.
shq() { printf "'%s'" "${1//\'/\'\\\'\'}"; }
npm_wrapper() {
  local bin=$1 node=$2 cli=$3
  mkdir -p "$bin"
  ln -sfn "$node" "$bin/node"
  printf '#!/bin/sh\nexec %s %s "$@"\n' "$(shq "$node")" "$(shq "$cli")" >"$bin/npm"
  chmod +x "$bin/npm"
}
if node24=$(node scripts/pinned-tool.js node-24) && npm12=$(node scripts/pinned-tool.js npm-12); then
  want=$(node -p "const { TOOLS } = require('./scripts/pinned-tool'); \`npm \${TOOLS['npm-12'].version} on Node.js v\${TOOLS['node-24'].version}\`")
  bin=$work/npm12-bin
  npm_wrapper "$bin" "$node24" "$npm12"
  # npm 12 itself fetches a pinned tool (npm 12 again, the smallest) into a fresh cache, so that a
  # change in what npm 12's `npm pack` prints shows here. The cache's path holds what sh would
  # expand (a backslash is left out: Node.js itself refuses one in a package's path), and the
  # wrapper used for the install below runs the npm fetched there.
  fresh="$work/fresh cache \$HOME \`x\` 'q\""
  if npm12=$(clean "$bin:$PATH" env KELVRA_TOOL_CACHE="$fresh" node scripts/pinned-tool.js npm-12) &&
    [ "${npm12#"$fresh/"}" != "$npm12" ]; then
    pass "npm 12 fetches a pinned tool into a fresh cache"
    npm_wrapper "$bin" "$node24" "$npm12"
  else
    fail "npm 12 fetches a pinned tool into a fresh cache (got: ${npm12:-nothing})"
  fi
  label=$(clean "$bin:$PATH" bash -c 'echo "npm $(npm --version) on Node.js $(node --version)"')
  echo "=== $label"
  if [ "$label" != "$want" ]; then
    fail "npm 12: the pinned tools run (got: $label)"
  else
    install_and_check "$label" "$bin:$PATH" "$work/app-npm12"
  fi
else
  fail "npm 12 on Node.js 24: the pinned tools could not be fetched"
fi

echo "package: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
