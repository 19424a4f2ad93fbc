#!/usr/bin/env bash
# Configures and builds the tree into build/ (or $NUV_BUILD_DIR).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${NUV_BUILD_DIR:-$root/build}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DNUV_COMPILE_JOBS="$("$root/scripts/compile-jobs.sh")" "$@" >/dev/null
ninja -C "$build"
