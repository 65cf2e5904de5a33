#!/usr/bin/env bash
# Runs every test: the C++ suites under AddressSanitizer and UndefinedBehaviorSanitizer, then again under
# ThreadSanitizer (CTest), the JavaScript suites against the add-on that `npm ci` / `npm run build`
# built (node --test), then the JavaScript suites again against the sanitized add-on
# (scripts/test-asan-node.sh).
# A test file that has not ended after five minutes is stopped and fails under its name rather than
# holding the run until CI's own limit.
set -euo pipefail
cd "$(dirname "$0")/.."

node scripts/build.js

headers=$(node -p "require('path').dirname(require.resolve('node-api-headers/include/node_api.h'))")
cmake -S . -B build/test -DCMAKE_BUILD_TYPE=Debug -DKELVRA_TESTS=ON \
  -DKELVRA_SANITIZE=address,undefined -DKELVRA_NODE_API_HEADERS="$headers" >/dev/null
cmake --build build/test --parallel "$(nproc)"
cmake -S . -B build/tsan -DCMAKE_BUILD_TYPE=Debug -DKELVRA_TESTS=ON \
  -DKELVRA_SANITIZE=thread -DKELVRA_NODE_API_HEADERS="$headers" >/dev/null
cmake --build build/tsan --parallel "$(nproc)"

status=0
ctest --test-dir build/test --output-on-failure --no-tests=error -j "$(nproc)" || status=1
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/tests/tsan.supp" \
  ctest --test-dir build/tsan --output-on-failure --no-tests=error -j "$(nproc)" || status=1
node --test --test-concurrency="$(nproc)" --test-timeout=300000 tests/js/*.test.js || status=1
bash scripts/test-asan-node.sh || status=1
exit $status
