#!/usr/bin/env bash
# Installs what is missing, builds, and runs the controller in the foreground inside
# a private network namespace (loopback and a made eth0) with a fresh working folder.
# Keys: q quit, s worker statistics, c clear, u simulated button press.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
"$here/scripts/setup.sh" run
"$here/scripts/build.sh" release
work="$(mktemp -d "${TMPDIR:-/tmp}/tuvo-run.XXXXXX")"
mkdir -p "$work/storage"
echo "working folder: $work/storage"
exec "$here/tests/netns.sh" --sandbox "$work/sandbox" --cwd "$work/storage" -- \
  "$here/tests/run-inside.sh" "$here/build/release/TuvoController" "$@"
