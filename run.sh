#!/usr/bin/env bash
# Installs what is missing, builds, and runs the controller in the foreground inside
# a private network namespace (loopback and a made eth0) with a fresh working folder,
# beside the cloud stand-ins (tests/run-inside.sh).
# Keys: q quit, s worker statistics, c clear, u simulated button press.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
"$here/scripts/setup.sh" run
# The release build that reads the vendor master key from its file, so that it
# trusts the sandbox's auth-server stand-in as a device trusts the real one.
"$here/scripts/build.sh" release-pinnedkey
exec "$here/tests/run-inside.sh" "$here/build/release-pinnedkey/TuvoController" "$@"
