#!/usr/bin/env bash
# Runs a command inside a private network namespace that holds only lo and a
# made eth0 (a veth pair, fixed MAC), so that no traffic leaves loopback.
#
#   tests/netns.sh [--sandbox DIR] [--cwd DIR] [--join-net] -- COMMAND [ARGS...]
#
# --join-net keeps the network namespace the script was started in (one made
# by an earlier run, entered with nsenter) and makes only the mount namespace:
# a second controller beside the first, with files of its own.
#
# --sandbox DIR also gives the command a private mount namespace in which the
# system folders the controller touches are overlaid, so it sees its usual paths
# and the machine's own files stay untouched:
#   /etc   overlay on the machine's /etc, changes land in DIR/etc.upper
#   /tmp   DIR/tmp
#   /mnt   DIR/mnt
#   /usr/lib/tuvo  DIR/usr-lib-tuvo
#   /sys/class/gpio DIR/gpio
#   /dev/NAME  a link to a pty slave, for each link DIR/tty/NAME (/dev overlaid)
# --cwd DIR changes into DIR before the mounts (so a working folder below /tmp
# stays reachable).
set -euo pipefail
# Found before --cwd changes the folder, so a relative "$0" still names it.
project="$(cd "$(dirname "$0")/.." && pwd)"

ETH0_MAC="${TUVO_ETH0_MAC:-02:54:56:4f:00:01}"
sandbox=""
cwd=""
while [ $# -gt 0 ]; do
  case "$1" in
    --sandbox) sandbox="$(realpath -m "$2")"; shift 2 ;;
    --cwd) cwd="$(realpath -m "$2")"; shift 2 ;;
    --inner) inner=1; shift ;;
    --join-net) joinnet=1; shift ;;
    --) shift; break ;;
    *) break ;;
  esac
done
[ $# -gt 0 ] || { echo "usage: $0 [--sandbox DIR] [--cwd DIR] -- COMMAND..." >&2; exit 2; }

if [ -z "${inner:-}" ]; then
  args=()
  [ -n "$sandbox" ] && args+=(--sandbox "$sandbox")
  [ -n "$cwd" ] && args+=(--cwd "$cwd")
  if [ -n "${joinnet:-}" ]; then
    exec unshare --mount --propagation private -- "$0" --inner --join-net "${args[@]}" -- "$@"
  fi
  # A fresh network and mount namespace; mounts made inside never reach the host.
  exec unshare --net --mount --propagation private -- "$0" --inner "${args[@]}" -- "$@"
fi

if [ -z "${joinnet:-}" ]; then
  ip link set lo up
  ip link add eth0 type veth peer name eth0p
  ip link set eth0 address "$ETH0_MAC"
  ip link set eth0p address 02:54:56:4f:00:02
  ip link set eth0 up
  ip link set eth0p up
  # Documentation range: nobody answers there, and the pair lives only in this namespace.
  ip addr add 192.0.2.2/24 dev eth0
  ip route add default via 192.0.2.1 dev eth0 onlink 2>/dev/null || true
fi

[ -n "$cwd" ] && cd "$cwd"

if [ -n "$sandbox" ]; then
  mkdir -p "$sandbox"/{etc.upper,etc.work,tmp,mnt,usr-lib-tuvo,gpio}
  chmod 1777 "$sandbox/tmp"
  # The controller's own files of the machine (a controller once run or
  # installed there) must not show through: a run starts from what the test
  # puts in DIR/etc.upper alone. Such a folder is made in DIR/etc.upper and
  # marked opaque (the test may still write into it), such a file is whited
  # out; the machine's files stay as they are.
  for own in tuvo wrap.key sysupgrade.conf; do
    up="$sandbox/etc.upper/$own"
    if [ -d "/etc/$own" ] && [ ! -L "/etc/$own" ]; then
      [ -e "$up" ] || [ -L "$up" ] || mkdir "$up"
      [ -d "$up" ] && [ ! -L "$up" ] &&
        /usr/bin/python3 -c 'import os, sys; os.setxattr(sys.argv[1], "trusted.overlay.opaque", b"y")' "$up"
    elif [ -e "/etc/$own" ] || [ -L "/etc/$own" ]; then
      [ -e "$up" ] || [ -L "$up" ] || mknod "$up" c 0 0
    fi
  done
  mount -t overlay overlay -o "lowerdir=/etc,upperdir=$sandbox/etc.upper,workdir=$sandbox/etc.work" /etc
  mount --bind "$sandbox/mnt" /mnt
  if [ -d /usr/lib/tuvo ]; then
    mount --bind "$sandbox/usr-lib-tuvo" /usr/lib/tuvo
  else
    # The machine has no such folder: overlay /usr/lib so that it can be made inside.
    mkdir -p "$sandbox"/{usrlib.upper,usrlib.work}
    mount -t overlay overlay -o "lowerdir=/usr/lib,upperdir=$sandbox/usrlib.upper,workdir=$sandbox/usrlib.work" /usr/lib
    mkdir -p /usr/lib/tuvo
    mount --bind "$sandbox/usr-lib-tuvo" /usr/lib/tuvo
  fi
  [ -d /sys/class/gpio ] && mount --bind "$sandbox/gpio" /sys/class/gpio 2>/dev/null || true
  # Serial devices a test stands in for (a pty slave per entry of DIR/tty, by
  # its device name): /dev is overlaid so that the links live only in here, and
  # its own mounts (pts, shm, mqueue) are bound back.
  if [ -d "$sandbox/tty" ] && [ -n "$(ls -A "$sandbox/tty")" ]; then
    mkdir -p "$sandbox"/{dev.upper,dev.work}
    exec 8</dev
    mount -t overlay overlay -o "lowerdir=/dev,upperdir=$sandbox/dev.upper,workdir=$sandbox/dev.work" /dev
    for sub in pts shm mqueue; do
      [ -d "/dev/$sub" ] && mount --no-canonicalize --bind "/proc/self/fd/8/$sub" "/dev/$sub" 2>/dev/null || true
    done
    exec 8<&-
    for link in "$sandbox"/tty/*; do
      ln -sfn "$(readlink "$link")" "/dev/$(basename "$link")"
    done
  fi
  # The checkout and the program may themselves live below /tmp (a clone made
  # there): bind them back into the new /tmp at their own paths.
  keep=()
  for p in "$project" "$(dirname "$(realpath -m "$1")")"; do
    case "$p" in /tmp/?*) keep+=("$p") ;; esac
  done
  exec 9</tmp
  mount --bind "$sandbox/tmp" /tmp
  for p in "${keep[@]}"; do
    rel="${p#/tmp/}"
    [ -d "/tmp/$rel" ] && mountpoint -q "/tmp/$rel" && continue
    mkdir -p "/tmp/$rel"
    mount --no-canonicalize --bind "/proc/self/fd/9/$rel" "/tmp/$rel"
  done
  exec 9<&-
fi

exec "$@"
