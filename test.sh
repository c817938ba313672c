#!/usr/bin/env bash
# Installs what is missing, builds the test flavour (ASan+UBSan, warnings as errors)
# and runs the whole suite inside a private network namespace.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
"$here/scripts/setup.sh"
"$here/scripts/build.sh" test
cd "$here/build/test"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
exec "$here/tests/netns.sh" -- ctest --output-on-failure -j "${TUVO_JOBS:-$(nproc)}" "$@"
