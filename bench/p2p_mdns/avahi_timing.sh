#!/usr/bin/env bash
# One timing of the system's multicast-DNS daemon between two network namespaces: from starting
# avahi-publish in NS_B to the service's first line from avahi-browse in NS_A, a daemon already
# running in each (under a host name of its own, so the two do not contend for one). Prints the
# milliseconds, or nothing when it did not show within 10 s. Usage: avahi_timing.sh NS_A NS_B (root).
set -euo pipefail
fixtures="$(cd "$(dirname "${BASH_SOURCE[0]}")/../../tests/p2p_mdns/fixtures" && pwd)"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
mkfifo "$tmp/go"
# Until the daemon reports itself running (state 2: its host name probed and announced).
running='for _ in $(seq 1 100); do
  dbus-send --system --print-reply --dest=org.freedesktop.Avahi / org.freedesktop.Avahi.Server.GetState 2>/dev/null |
    grep -q "int32 2" && break
  sleep 0.1
done'
# inside NS SIDE COMMAND: COMMAND beside a daemon of its own in NS.
inside() {
  sed "s/^\[server\]$/[server]\nhost-name=timing-$2-$$/" "$fixtures/avahi.conf" >"$tmp/avahi-$2.conf"
  ip netns exec "$1" unshare -m sh "$fixtures/avahi_inside.sh" "$tmp/avahi-$2.conf" bash -c "$running; $3" >/dev/null 2>&1
}
inside "$1" a "stdbuf -oL avahi-browse -p _spindlecrest._udp >$tmp/browsed & echo \$! >$tmp/browse.pid; wait" &
browser=$!
inside "$2" b "echo \$\$ >$tmp/publish.pid; read _ <$tmp/go; exec avahi-publish -s timing _spindlecrest._udp 4242" &
publisher=$!
for _ in $(seq 1 150); do [ -s "$tmp/browse.pid" ] && [ -s "$tmp/publish.pid" ] && break; sleep 0.1; done
start=$EPOCHREALTIME
echo go >"$tmp/go"
shown=""
while awk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN { exit !(b - a < 10) }'; do
  if grep -q '^+;.*;timing;_spindlecrest._udp;' "$tmp/browsed" 2>/dev/null; then
    shown=$EPOCHREALTIME
    break
  fi
  sleep 0.002
done
for f in browse publish; do kill "$(cat "$tmp/$f.pid")" 2>/dev/null || true; done
wait "$browser" "$publisher" 2>/dev/null || true
[ -n "$shown" ] && awk -v a="$start" -v b="$shown" 'BEGIN { printf "%.1f\n", (b - a) * 1000 }'
exit 0
