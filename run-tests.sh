#!/usr/bin/env bash
# Sets up a fresh machine, builds everything and runs every test.
set -euo pipefail
root=$(cd "$(dirname "$0")" && pwd)
build=${NUV_BUILD_DIR:-$root/build}
"$root/bootstrap.sh"
"$root/scripts/build.sh"
jobs=$(nproc)
ctest --test-dir "$build" --output-on-failure -j "$jobs"
