#!/usr/bin/env bash
# Sets up a fresh machine, builds, and runs the server on the virtual audio device.
# Extra arguments go to the server (for example --port 9000).
set -euo pipefail
root=$(cd "$(dirname "$0")" && pwd)
"$root/bootstrap.sh"
"$root/scripts/build.sh"
exec "${NUV_BUILD_DIR:-$root/build}/audio-engine/nuv-audio-engine" --use-dummy-device "$@"
