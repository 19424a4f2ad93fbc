#!/usr/bin/env bash
# Prints how many compile jobs fit this machine: one per core, but no more
# than one per 1.5 GiB of memory, since the sanitizer builds of the larger
# tests take up to about that much each.
set -euo pipefail
cores=$(nproc)
memory_kb=$(awk '/^MemTotal:/ { print $2 }' /proc/meminfo)
by_memory=$(( memory_kb / 1572864 ))
jobs=$(( by_memory < cores ? by_memory : cores ))
echo $(( jobs > 0 ? jobs : 1 ))
