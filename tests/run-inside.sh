#!/usr/bin/env bash
# Inside the namespace of run.sh: starts the local stand-ins that exist and then
# the controller in the foreground, its cloud link pointed at loopback.
set -euo pipefail
prog="$1"; shift
here="$(cd "$(dirname "$0")" && pwd)"
router="$here/../build/release/tests/RouterStandIn"
router_pid=""
if [ -x "$router" ]; then
  "$router" --port 8080 >/tmp/router.log 2>&1 &
  router_pid=$!
fi
for a in "$@"; do
  # A detached controller keeps the router it talks to.
  [ "$a" = "daemon" ] && exec "$prog" rp-router=127.0.0.1 rp-router-port=8080 "$@"
done
# The router goes with the controller, so nothing is left in the namespace.
trap '[ -z "$router_pid" ] || kill "$router_pid" 2>/dev/null || true' EXIT
status=0
"$prog" rp-router=127.0.0.1 rp-router-port=8080 "$@" || status=$?
exit "$status"
