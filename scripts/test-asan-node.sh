#!/usr/bin/env bash
# Runs the JavaScript suites against the AddressSanitizer/UBSan build of the add-on (build/test,
# made by scripts/test.sh), with the ASan runtime preloaded into an uninstrumented Node.
set -euo pipefail
cd "$(dirname "$0")/.."
addon=build/test/kelvra.node
[ -f "$addon" ] || { echo "missing $addon: run scripts/test.sh first" >&2; exit 1; }
# Node itself is not instrumented and keeps some allocations for the life of the process, so leak
# reports would be noise; memory errors in the add-on still abort the run.
LD_PRELOAD="$(g++ -print-file-name=libasan.so):$(g++ -print-file-name=libubsan.so)" \
ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
KELVRA_TEST_ADDON="$addon" node --test --test-concurrency="$(nproc)" --test-timeout=300000 tests/js/*.test.js
