#!/usr/bin/env bash
# Configures and builds one flavour: "release" (the program) or "test" (ASan+UBSan, tests).
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
flavour="${1:-release}"
shift || true
dir="$here/build/$flavour"
case "$flavour" in
  release) opts=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DTUVO_BENCH=ON) ;;
  test) opts=(-DCMAKE_BUILD_TYPE=Debug -DTUVO_TESTS=ON) ;;
  *) echo "unknown flavour $flavour" >&2; exit 2 ;;
esac
jobs="${TUVO_JOBS:-$(nproc)}"
cmake -S "$here" -B "$dir" -G Ninja "${opts[@]}" "$@" >/dev/null
cmake --build "$dir" -j "$jobs"
