#!/usr/bin/env bash
# Installs what the build, the tests and the local stand-ins need (Debian 12).
# Safe to run again: only missing packages are installed.
#   scripts/setup.sh [test]   everything, with the tests' Node packages
#   scripts/setup.sh run      without the Node packages (only tests use them)
set -euo pipefail
mode="${1:-test}"
case "$mode" in
  test|run) ;;
  *) echo "usage: $0 [test|run]" >&2; exit 2 ;;
esac

PKGS=(
  build-essential cmake ninja-build pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev clang-tools
  libjansson-dev libjsonparser-dev libmbedtls-dev
  libtomcrypt-dev libtommath-dev libgmp-dev uuid-dev
  zlib1g-dev libzip-dev
  iproute2 util-linux procps psmisc
  python3 openssl socat jq dnsmasq-base chrony strace busybox-static
  python3-cryptography python3-dnspython python3-icalendar python3-dateutil
  python3-numpy locales
  python3-pil xfonts-base
  libmodbus-dev mbpoll
)

missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  # chrony's post-install would start the host's own time daemon; keep services off.
  own_policy=""
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' | $SUDO tee /usr/sbin/policy-rc.d >/dev/null
    $SUDO chmod +x /usr/sbin/policy-rc.d
    own_policy=1
  fi
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
  [ -z "$own_policy" ] || $SUDO rm -f /usr/sbin/policy-rc.d
fi

# The Node peers of the tests (the MCP client library), exactly as locked.
support="$(cd "$(dirname "$0")/.." && pwd)/tests/support"
if [ "$mode" = test ] && [ -f "$support/package-lock.json" ] && command -v npm >/dev/null; then
  if [ ! -d "$support/node_modules" ] || [ "$support/package-lock.json" -nt "$support/node_modules/.package-lock.json" ]; then
    echo "setup: npm ci in tests/support"
    (cd "$support" && npm ci --no-audit --no-fund --loglevel=error)
  fi
fi
