#!/bin/sh
# Runs the MCP peer tests with the real SDK client against the built server.
# usage: run.sh <this folder> <work folder in the build tree> <pelvane binary>
set -eu
mkdir -p "$2"
src=$(cd "$1" && pwd)
work=$(cd "$2" && pwd)
PELVANE_BINARY=$(cd "$(dirname "$3")" && pwd)/$(basename "$3")
export PELVANE_BINARY

# Install the pinned SDK only when it is missing or the lock changed.
if [ ! -d "$work/node_modules" ] || ! cmp -s "$src/package-lock.json" "$work/package-lock.json"; then
    rm -rf "$work/node_modules"
    cp "$src/package.json" "$src/package-lock.json" "$work/"
    (cd "$work" && npm ci --no-audit --no-fund --loglevel=error)
fi
# The tests import the SDK as bare names, resolved from their own folder.
cp "$src"/*.test.mjs "$src"/harness.mjs "$work/"
cd "$work"
NODE_PATH="$work/node_modules"
export NODE_PATH
exec node --test --test-concurrency=1 ./*.test.mjs
