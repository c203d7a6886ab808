#!/usr/bin/env bash
# The endpoint cases that dial from many IPv6 addresses, in a network namespace of their own whose
# loopback carries fd00:5c::1-13/64 and fd00:5c:0:1::2/64. Root only (77, skipped, otherwise).
set -euo pipefail
test_binary="$1"
[ "$(id -u)" = 0 ] || exit 77
command -v unshare >/dev/null && command -v ip >/dev/null || exit 77
unshare -n true 2>/dev/null || exit 77
exec unshare -n bash -c '
  set -e
  ip link set lo up
  for i in 1 2 3 4 5 6 7 8 9 10 11 12 13; do ip -6 addr add "fd00:5c::$i/64" dev lo nodad; done
  ip -6 addr add fd00:5c:0:1::2/64 dev lo nodad
  exec "$0" --gtest_filter="P2pSlots.*Ipv6*"' "$test_binary"
