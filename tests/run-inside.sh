#!/usr/bin/env bash
# The sandbox of ./run.sh, and of the test that checks what such a run logs:
# a private network namespace and system folders (tests/netns.sh --sandbox), a
# fresh working folder, the cloud stand-ins built beside the program (the router
# on 127.0.0.1:8080 with the auth server behind it) and the controller in the
# foreground, its cloud link pointed at them, and the I/O board and front
# panel stand-in on ptys linked as /dev/ttyUSB4 and /dev/ttyUSB3.
#
#   tests/run-inside.sh [--dir DIR] PROGRAM [OPTION...]
#
# DIR (default: a new folder below $TMPDIR or /tmp) gets storage/, the program's
# working folder, and sandbox/, whose tmp/ is the program's /tmp. The router's
# log is /tmp/router.log in there; it reads its control commands from the
# named pipe /tmp/router.control; the board stand-in's log is /tmp/board.log
# and the panel's screen /tmp/panel.png. An OPTION named rp-router or rp-router-port
# takes the place of the sandbox's own value, since the program reads the first
# one given. A line on standard error says when the controller has joined the
# router and when it drops.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"

# An option's name as the program splits it: the part before the first "=",
# or, without one, before the first ":".
option_name() {
  case "$1" in
    *=*) name="${1%%=*}" ;;
    *) name="${1%%:*}" ;;
  esac
}
given() {
  local want="$1" a
  shift
  for a in "$@"; do
    option_name "$a"
    [ "$name" = "$want" ] && return 0
  done
  return 1
}

# Waits up to SECONDS for the stand-in PID to log a line matching PATTERN in
# LOG; without it, says so with its log and fails.
await_start() {
  local what="$1" pid="$2" log="$3" pattern="$4" end=$((SECONDS + $5))
  until grep -q "$pattern" "$log" 2>/dev/null; do
    kill -0 "$pid" 2>/dev/null && [ "$SECONDS" -lt "$end" ] || break
    sleep 0.1
  done
  grep -q "$pattern" "$log" 2>/dev/null && return 0
  echo "sandbox: the $what stand-in did not start:" >&2
  cat "$log" >&2
  return 1
}

if [ "${1:-}" != "--inside" ]; then
  dir=""
  if [ "${1:-}" = "--dir" ]; then dir="$2"; shift 2; fi
  [ $# -gt 0 ] || { echo "usage: $0 [--dir DIR] PROGRAM [OPTION...]" >&2; exit 2; }
  prog="$(realpath -m "$1")"; shift
  [ -n "$dir" ] || dir="$(mktemp -d "${TMPDIR:-/tmp}/tuvo-run.XXXXXX")"
  dir="$(realpath -m "$dir")"
  mkdir -p "$dir/storage" "$dir/sandbox/tmp"
  echo "working folder: $dir/storage (log: N_cur.log, N_prev.log)"
  echo "router log: $dir/sandbox/tmp/router.log, its commands: echo status > $dir/sandbox/tmp/router.control"
  # The board and the panel on ptys, linked before the sandbox is entered,
  # where its /dev gets the links. It ends with this process (the same one
  # through the execs below, the controller's parent in the foreground); a
  # detached controller keeps it, as it keeps the router.
  board="$(dirname "$prog")/tests/BoardStandIn"
  board_pid=""
  if [ -x "$board" ]; then
    boardlog="$dir/sandbox/tmp/board.log"
    with=(--with-parent)
    given daemon "$@" && with=()
    "$board" --links "$dir/sandbox/tty" --screen "$dir/sandbox/tmp/panel.png" "${with[@]}" </dev/null >"$boardlog" 2>&1 &
    board_pid=$!
    await_start board "$board_pid" "$boardlog" 'BoardStandIn ready' 30 || {
      kill "$board_pid" 2>/dev/null || true
      exit 1
    }
    echo "board log: $boardlog, the panel's screen: $dir/sandbox/tmp/panel.png"
    [ ${#with[@]} -gt 0 ] || echo "sandbox: the board stand-in's pid $board_pid stays with the daemon (kill $board_pid ends it)" >&2
  fi
  exec "$here/netns.sh" --sandbox "$dir/sandbox" --cwd "$dir/storage" -- \
    "$here/run-inside.sh" --inside "$board_pid" "$prog" "$@"
fi
shift
board_pid="$1"; shift
prog="$1"; shift

defaults=()
given rp-router "$@" || defaults+=(rp-router=127.0.0.1)
given rp-router-port "$@" || defaults+=(rp-router-port=8080)

router="$(dirname "$prog")/tests/RouterStandIn"
log=/tmp/router.log
control=/tmp/router.control
router_pid=""
watch_pid=""
if [ -x "$router" ]; then
  # The auth server's master record goes where the program looks for the
  # vendor's master key, so it trusts this auth server as a device trusts the
  # real one. The pipe is held open for writing by the router itself, so a
  # command written by "echo" does not end its input.
  mkdir -p /etc/tuvo
  rm -f "$control"
  mkfifo -m 0600 "$control"
  "$router" --port 8080 --auth /etc/tuvo/master.public --control <>"$control" >"$log" 2>&1 &
  router_pid=$!
  # The program starts once the router listens and the master record is
  # written (the auth server makes its keys first: seconds on a loaded machine).
  await_start router "$router_pid" "$log" '^RouterStandIn listening' 60 || exit 1
  echo "sandbox: the router's pid $router_pid shares the network namespace (nsenter -t $router_pid -n COMMAND)" >&2
  # The controller is the peer that sends heartbeats; it has joined with its
  # first one and drops when its connection closes. Whole lines on standard
  # error, so they do not mix into the program's own console output.
  (
    declare -A conn_of=() joined_on=()
    tail -n +1 -F --pid=$$ "$log" 2>/dev/null | while IFS= read -r line; do
      case "$line" in
        "router: "*" on connection "*)
          id="${line#router: }"; id="${id%% *}"
          conn_of[$id]="${line##* }" ;;
        "router: heartbeat from "*)
          id="${line#router: heartbeat from }"; id="${id%%,*}"
          c="${conn_of[$id]:-?}"
          if [ -z "${joined_on[$c]:-}" ]; then
            joined_on[$c]="$id"
            printf '%(%H:%M:%S)T sandbox: the controller %s has joined the router (connection %s)\n' -1 "$id" "$c" >&2
          fi ;;
        "router: connection "*" closed"*)
          c="${line#router: connection }"; c="${c%% *}"
          if [ -n "${joined_on[$c]:-}" ]; then
            printf '%(%H:%M:%S)T sandbox: the controller %s dropped from the router (%s)\n' -1 "${joined_on[$c]}" "${line#router: }" >&2
            unset "joined_on[$c]"
          fi ;;
      esac
    done
  ) &
  watch_pid=$!
fi

daemon=""
given daemon "$@" && daemon=1
# A detached controller keeps the router it talks to (stopped by "quit" on its pipe).
[ -n "$daemon" ] && exec "$prog" "${defaults[@]}" "$@"
# The router goes with the controller, so nothing is left in the namespace.
trap 'for p in $router_pid $watch_pid $board_pid; do kill "$p" 2>/dev/null || true; done' EXIT
status=0
"$prog" "${defaults[@]}" "$@" || status=$?
exit "$status"
