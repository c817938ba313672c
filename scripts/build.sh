#!/usr/bin/env bash
# Configures and builds one flavour: "release" (the program), "release-pinnedkey" (the
# same, reading the master key from its file), "test" (ASan+UBSan, tests) or
# "memcheck" (the tests without sanitizers, for valgrind).
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
flavour="${1:-release}"
shift || true
dir="$here/build/$flavour"
# Every flavour treats warnings as errors (a plain CMake build only warns).
case "$flavour" in
  # the program, the stand-ins run.sh starts beside it, and the benchmarks
  release) opts=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DTUVO_STANDINS=ON -DTUVO_BENCH=ON) ;;
  # the program of ./run.sh (with the stand-ins it starts) and of the heartbeat
  # bench: reads the master key's record from its file, as the test build does
  release-pinnedkey) opts=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DTUVO_MASTER_PUBLIC_KEY_RUNTIME=ON -DTUVO_STANDINS=ON) ;;
  test) opts=(-DCMAKE_BUILD_TYPE=Debug -DTUVO_TESTS=ON) ;;
  # the tests without sanitizers, for a run under valgrind
  memcheck) opts=(-DCMAKE_BUILD_TYPE=Debug -DTUVO_TESTS=ON -DTUVO_SANITIZE=OFF) ;;
  *) echo "unknown flavour $flavour" >&2; exit 2 ;;
esac
opts+=(-DTUVO_WERROR=ON)
jobs="${TUVO_JOBS:-$(nproc)}"
cmake -S "$here" -B "$dir" -G Ninja "${opts[@]}" "$@" >/dev/null
cmake --build "$dir" -j "$jobs"
