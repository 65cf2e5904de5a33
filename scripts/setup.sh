#!/usr/bin/env bash
# Installs what building and testing kelvra needs on a Debian 12 machine. Run it as root, or as a
# user who may use sudo: it then runs itself again through sudo. (A fresh machine where one is root
# often has no sudo at all, so the script does not ask for it there.)
set -euo pipefail
if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null 2>&1; then
    exec sudo -- bash "${BASH_SOURCE[0]}" "$@"
  fi
  echo "scripts/setup.sh installs packages with apt-get: run it as root, or install sudo." >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update
apt-get install -y --no-install-recommends \
  ca-certificates cmake g++ make pkg-config \
  libasound2-dev nlohmann-json3-dev libicu-dev \
  googletest libgtest-dev libgmock-dev libbenchmark-dev \
  alsa-utils espeak-ng sox

# kelvra needs Node.js 20 or later. Debian's own nodejs is taken only where it is new enough (Debian 12
# has 18); an older node, or none and no new enough package, stops here with what is needed.
node_required=20
node_major() {
  local major
  major=$(node -p 'process.versions.node.split(".")[0]' 2>/dev/null) || major=0
  case $major in '' | *[!0-9]*) echo 0 ;; *) echo "$major" ;; esac
}
if ! command -v node >/dev/null 2>&1; then
  candidate=""
  while read -r key value _; do
    [ "$key" = "Candidate:" ] && candidate=${value%%[!0-9]*}
  done < <(apt-cache policy nodejs 2>/dev/null)
  if [ -n "$candidate" ] && [ "$candidate" -ge "$node_required" ]; then
    apt-get install -y --no-install-recommends nodejs npm
  else
    echo "scripts/setup.sh: kelvra needs Node.js $node_required or later with npm, and this machine has no node" \
      "(its package sources offer nodejs ${candidate:-none}). Install Node.js $node_required or later, then run this again." >&2
    exit 1
  fi
fi
if [ "$(node_major)" -lt "$node_required" ]; then
  echo "scripts/setup.sh: kelvra needs Node.js $node_required or later; this machine's node is $(node --version 2>/dev/null)." \
    "Install Node.js $node_required or later, then run this again." >&2
  exit 1
fi
