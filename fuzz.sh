#!/usr/bin/env bash
# Builds the libFuzzer targets under fuzz/ with clang (build/fuzz: the whole
# library instrumented for coverage, AddressSanitizer and UndefinedBehavior-
# Sanitizer; the g++ builds are not touched) and runs each target for the given
# number of seconds (several targets at once) from a scratch copy of its committed corpus
# (fuzz/corpus/<target>/), inside the private network namespace. A crash, leak,
# time-out, memory blow-up or sanitizer report fails the run; the input that
# caused it is kept in build/fuzz/findings/ (copy it into the corpus once the
# fault is mended).
#
#   ./fuzz.sh [seconds]   run every target (default 60 s each)
#   ./fuzz.sh seeds       rewrite the seed-* inputs of the corpus
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
arg="${1:-60}"
if [ "$arg" != seeds ] && ! [[ "$arg" =~ ^[0-9]+$ ]]; then
  echo "usage: $0 [seconds|seeds]" >&2
  exit 2
fi

"$here/scripts/setup.sh"
dir="$here/build/fuzz"
jobs="${TUVO_JOBS:-$(nproc)}"
CC=clang CXX=clang++ cmake -S "$here" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_C_FLAGS=-O1 -DCMAKE_CXX_FLAGS=-O1 -DTUVO_FUZZ=ON -DTUVO_TESTS=OFF -DTUVO_STANDINS=OFF -DTUVO_WERROR=ON >/dev/null
cmake --build "$dir" -j "$jobs"

if [ "$arg" = seeds ]; then
  exec "$dir/fuzz/FuzzSeeds" "$here/fuzz/corpus"
fi

run="$dir/run"
findings="$dir/findings"
rm -rf "$run"
mkdir -p "$run" "$findings"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
# Each target is one single-threaded process: run several at once (half the
# cores; TUVO_FUZZ_JOBS overrides), each in a namespace of its own.
fuzzjobs="${TUVO_FUZZ_JOBS:-$(( ($(nproc) + 1) / 2 ))}"
run_target() {
  local src="$1" name bin scratch log
  name="$(basename "$src" _fuzz.cpp)"
  bin="$dir/fuzz/${name}_fuzz"
  scratch="$run/$name"
  mkdir -p "$scratch"
  if [ -d "$here/fuzz/corpus/$name" ]; then cp -r "$here/fuzz/corpus/$name/." "$scratch/"; fi
  log="$run/$name.log"
  # One input may take at most 10 s and the process 2 GiB; a peer's message
  # that makes the program take more is a finding too.
  if "$here/tests/netns.sh" -- "$bin" -max_total_time="$arg" -timeout=10 -rss_limit_mb=2048 \
      -malloc_limit_mb=512 -print_final_stats=1 -artifact_prefix="$findings/$name-" "$scratch" >"$log" 2>&1; then
    runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")"
    echo "fuzz: $name ok (${runs:-?} inputs in ${arg} s, corpus $(ls "$scratch" | wc -l))" >"$run/$name.result"
  else
    {
      echo "fuzz: $name FAILED, log $log:"
      # The target's own words on a broken property come first ("<target>: what").
      grep -E '^[A-Za-z0-9_]+: [a-z]' "$log" | grep -v '^INFO:' | head -5 || true
      grep -E 'ERROR|runtime error|SUMMARY|Test unit written|^    #[0-9]' "$log" | head -40 || true
    } >"$run/$name.result"
    touch "$run/$name.failed"
  fi
}
for src in "$here"/fuzz/*_fuzz.cpp; do
  while [ "$(jobs -rp | wc -l)" -ge "$fuzzjobs" ]; do wait -n || true; done
  run_target "$src" &
done
wait
passed=0
failed=()
for src in "$here"/fuzz/*_fuzz.cpp; do
  name="$(basename "$src" _fuzz.cpp)"
  cat "$run/$name.result" 2>/dev/null || echo "fuzz: $name gave no result"
  if [ -e "$run/$name.failed" ] || [ ! -e "$run/$name.result" ]; then failed+=("$name"); else passed=$((passed + 1)); fi
done
echo "fuzz: $passed passed, ${#failed[@]} failed"
[ ${#failed[@]} -eq 0 ]
