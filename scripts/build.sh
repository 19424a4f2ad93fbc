#!/usr/bin/env bash
# Configures and builds the tree into build/ (or $NUV_BUILD_DIR): the targets
# named in $NUV_BUILD_TARGETS (separated by spaces), or everything.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${NUV_BUILD_DIR:-$root/build}
read -r -a targets <<< "${NUV_BUILD_TARGETS:-}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DNUV_COMPILE_JOBS="$("$root/scripts/compile-jobs.sh")" "$@" >/dev/null
ninja -C "$build" "${targets[@]}"
