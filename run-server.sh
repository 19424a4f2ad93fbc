#!/usr/bin/env bash
# Sets up a fresh machine, builds the server (only it: no tests, test plug-ins
# or benchmarks), and runs it on the virtual audio device.
# Extra arguments go to the server (for example --port 9000).
set -euo pipefail
root=$(cd "$(dirname "$0")" && pwd)
"$root/bootstrap.sh"
NUV_BUILD_TARGETS=nuv-audio-engine "$root/scripts/build.sh"
exec "${NUV_BUILD_DIR:-$root/build}/audio-engine/nuv-audio-engine" --use-dummy-device "$@"
