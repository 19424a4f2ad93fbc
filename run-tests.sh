#!/usr/bin/env bash
# Sets up a fresh machine, builds everything and runs every test: once in the
# normal build, then the project's own code again under AddressSanitizer and
# UndefinedBehaviorSanitizer (NUV_SKIP_SANITIZE=1 skips that second pass).
set -euo pipefail
root=$(cd "$(dirname "$0")" && pwd)
build=${NUV_BUILD_DIR:-$root/build}
jobs=$(nproc)

"$root/bootstrap.sh"

NUV_BUILD_DIR=$build "$root/scripts/build.sh"
ctest --test-dir "$build" --output-on-failure -j "$jobs"

if [ "${NUV_SKIP_SANITIZE:-0}" != 1 ]; then
  sanitize=${NUV_SANITIZE_BUILD_DIR:-$root/build-sanitize}
  NUV_BUILD_DIR=$sanitize "$root/scripts/build.sh" -DNUV_SANITIZE=ON -DNUV_BUILD_BENCH=OFF
  # The Node.js peer tests need no second run: they exercise the same code
  # through the protocol, and are slow to set up twice.
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir "$sanitize" --output-on-failure -j "$jobs" -LE mcp-peer
fi
