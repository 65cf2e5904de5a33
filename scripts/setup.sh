#!/usr/bin/env bash
# Installs what building and testing kelvra needs on a Debian 12 machine (run as root).
set -euo pipefail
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
