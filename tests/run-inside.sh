#!/usr/bin/env bash
# Inside the namespace of run.sh: starts the local stand-ins that exist and then
# the controller in the foreground, its cloud link pointed at loopback.
set -euo pipefail
prog="$1"; shift
here="$(cd "$(dirname "$0")" && pwd)"
router="$here/../build/release/tests/RouterStandIn"
if [ -x "$router" ]; then
  "$router" --port 8080 >/tmp/router.log 2>&1 &
fi
exec "$prog" rp-router=127.0.0.1 rp-router-port=8080 "$@"
