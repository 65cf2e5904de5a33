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
if ! command -v node >/dev/null 2>&1; then
  apt-get install -y --no-install-recommends nodejs npm
fi
