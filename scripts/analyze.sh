#!/usr/bin/env bash
# Runs the clang static analyzer (scan-build) over the library (the tuvocore
# target: src/ without the program entry and without tests) in its own build
# folder, build/analyze. Any report fails the run; the HTML reports are kept in
# build/analyze/reports/.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
"$here/scripts/setup.sh"
dir="$here/build/analyze"
reports="$dir/reports"
jobs="${TUVO_JOBS:-$(nproc)}"
# Every analysis starts clean: an object already built would not be analysed again.
rm -rf "$dir"
mkdir -p "$reports"
# The compile scan-build runs beside each analysis only has to succeed; no
# optimisation keeps it cheap.
scan-build --use-cc=clang --use-c++=clang++ \
  cmake -S "$here" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DTUVO_TESTS=OFF -DTUVO_STANDINS=OFF -DTUVO_BENCH=OFF -DTUVO_WERROR=ON >/dev/null
scan-build --use-cc=clang --use-c++=clang++ --status-bugs -o "$reports" \
  cmake --build "$dir" -j "$jobs" --target tuvocore
