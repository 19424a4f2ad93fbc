#!/usr/bin/env bash
# Sets up a fresh machine, builds everything and runs every test: in the
# normal build; the engine layer's tests and the server's cross-thread tests
# under ThreadSanitizer; and the whole
# suite with the project's own code under AddressSanitizer and
# UndefinedBehaviorSanitizer. NUV_SKIP_SANITIZE=1 skips the two sanitizer passes.
# The test plug-ins are built in the normal tree only; the sanitizer trees load
# those bundles. The AddressSanitizer tree also links the normal tree's JUCE
# archive, which it would compile with the same commands.
set -euo pipefail
root=$(cd "$(dirname "$0")" && pwd)
build=${NUV_BUILD_DIR:-$root/build}
jobs=$(nproc)

"$root/bootstrap.sh"

NUV_BUILD_DIR=$build "$root/scripts/build.sh"
ctest --test-dir "$build" --output-on-failure -j "$jobs"

if [ "${NUV_SKIP_SANITIZE:-0}" != 1 ]; then
  # The engine layer's audio-thread code (publication, graph swaps, meters)
  # and the server's cross-thread components (nuv-server-thread-tests, label
  # server-threads).
  threads=${NUV_TSAN_BUILD_DIR:-$root/build-tsan}
  cmake -S "$root" -B "$threads" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNUV_SANITIZE=thread \
    -DNUV_COMPILE_JOBS="$("$root/scripts/compile-jobs.sh")" \
    -DNUV_BUILD_PELVANE=OFF -DNUV_BUILD_BENCH=OFF -DNUV_TEST_PLUGINS_FROM="$build" >/dev/null
  ninja -C "$threads" edit-engine-tests nuv-server-thread-tests
  # The hosted test plug-ins bring their own uninstrumented JUCE copy (with
  # its own message thread, which also drives libX11): only instrumented code
  # is judged.
  TSAN_OPTIONS=halt_on_error=1:ignore_noninstrumented_modules=1 ctest --test-dir "$threads" --output-on-failure -j "$jobs" -L 'edit-engine|server-threads'

  sanitize=${NUV_SANITIZE_BUILD_DIR:-$root/build-sanitize}
  NUV_BUILD_DIR=$sanitize "$root/scripts/build.sh" -DNUV_SANITIZE=address -DNUV_BUILD_BENCH=OFF \
    -DNUV_TEST_PLUGINS_FROM="$build" -DNUV_JUCE_FROM="$build"
  # The Node.js peer tests need no second run: they exercise the same code
  # through the protocol, and are slow to set up twice.
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir "$sanitize" --output-on-failure -j "$jobs" -LE mcp-peer
fi
