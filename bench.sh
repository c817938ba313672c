#!/usr/bin/env bash
# Installs what is missing, builds the release flavour and runs every benchmark
# inside the private network namespace; each prints the project's figure beside
# a reference measured in the same run.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
"$here/scripts/setup.sh"
"$here/scripts/build.sh" release
for b in "$here"/build/release/bench/*_bench; do
  [ -x "$b" ] || continue
  echo "=== $(basename "$b")"
  "$here/tests/netns.sh" -- "$b" "$@"
done
