#!/usr/bin/env bash
# Installs what is missing, builds the release flavour and runs every benchmark
# inside the private network namespace; each prints the project's figure beside
# a reference measured in the same run.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
"$here/scripts/setup.sh"
"$here/scripts/build.sh" release
# The heartbeat-latency bench measures the case of a device, which knows the
# auth server's key: a program built to read the master record the bench hands
# it. Only that program is built with the option; the release program stays as
# it ships (no master key built in, so it asks for the server key every 5 s).
pinned="$here/build/release-pinnedkey"
"$here/scripts/build.sh" release-pinnedkey
for b in "$here"/build/release/bench/*_bench; do
  [ -x "$b" ] || continue
  echo "=== $(basename "$b")"
  if [ "$(basename "$b")" = HeartbeatLatency_bench ]; then
    "$here/tests/netns.sh" -- "$b" "$pinned/TuvoController"
    echo "=== $(basename "$b") (the release program)"
    "$here/tests/netns.sh" -- "$b"
    continue
  fi
  "$here/tests/netns.sh" -- "$b" "$@"
done
