#!/usr/bin/env bash
# Two test hosts in network namespaces joined by a veth pair, networking and discovery on: each
# lists the other nearby, the system's multicast-DNS daemon resolves one of them, a stopped host
# stops being nearby, networking turned off while announcing, and add_peer's refusals and stored
# list with networking off.
set -euo pipefail
testhost="$1"
if [ "$(id -u)" != 0 ] || ! command -v jq >/dev/null; then
  echo "skipped: network namespaces need root"
  exit 77
fi
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
fixtures="$here/../p2p_mdns/fixtures"
tag="$$"
ns() { echo "scdh$1$tag"; }
source "$here/../net_hosts/hosts_lib.sh"
teardown() {
  cleanup
  for n in a b; do ip netns del "$(ns $n)" 2>/dev/null || true; done
}
trap teardown EXIT

for n in a b; do ip netns add "$(ns $n)"; ip -n "$(ns $n)" link set lo up; done
ip link add "da$tag" netns "$(ns a)" type veth peer name "db$tag" netns "$(ns b)"
ip -n "$(ns a)" addr add 10.31.0.1/24 dev "da$tag"
ip -n "$(ns b)" addr add 10.31.0.2/24 dev "db$tag"
ip -n "$(ns a)" link set "da$tag" up
ip -n "$(ns b)" link set "db$tag" up

in_namespaces a b
# peer_of NAME NODE_ID: NAME's list_peers entry for NODE_ID, or null.
peer_of() { jq -c --arg id "$2" '[.[] | select(.nodeId == $id)][0]' <<<"$(ok "$1" list_peers '{}')"; }
# nearby_within NAME NODE_ID WANT SECONDS: until NAME lists NODE_ID with nearby WANT.
nearby_within() {
  for _ in $(seq 1 $(($4 * 10))); do
    [ "$(jq -r .nearby <<<"$(peer_of "$1" "$2")")" = "$3" ] && return 0
    sleep 0.1
  done
  fail "$1 did not list $2 with nearby $3 within $4 s: $(ok "$1" list_peers '{}')"
}

for n in a b; do
  start "$n" --net-any-interface
  ok "$n" setup_identity '{"password":null}' >/dev/null
  status="$(ok "$n" net_configure '{"settings":{"enabled":true,"port":0}}')"
  expect "$(jq -r .state <<<"$status")" online "$n online"
  expect "$(jq -r .warning <<<"$status")" null "$n has LAN discovery"
  printf -v "NODE_$n" '%s' "$(jq -r .nodeId <<<"$status")"
  printf -v "PORT_$n" '%s' "$(jq -r .port <<<"$status")"
done

nearby_within a "$NODE_b" true 10
nearby_within b "$NODE_a" true 10
now="$(date +%s%3N)"
for pair in "a $NODE_b" "b $NODE_a"; do
  set -- $pair
  seen="$(jq -r .lastSeen <<<"$(peer_of "$1" "$2")")"
  [ "$seen" != null ] && [ $((now - seen)) -le 10000 ] || fail "$1's lastSeen of $2 is $seen, now $now"
done

if [ -x /usr/sbin/avahi-daemon ]; then
  browsed="$(ip netns exec "$(ns a)" unshare -m sh "$fixtures/avahi_inside.sh" "$fixtures/avahi.conf" \
    timeout 5 avahi-browse -rpt _spindlecrest._udp 2>/dev/null || true)"
  grep '^=;' <<<"$browsed" | grep -F ";10.31.0.2;$PORT_b;" | grep -qF "\"id=$NODE_b\"" ||
    fail "avahi-browse did not resolve b with its port and node id: $browsed"
else
  echo "avahi-daemon is not installed: the daemon's view is not checked"
fi

stop b
nearby_within a "$NODE_b" false 5

# Networking turned off while discovery announces (the lookup's close and its end), a few times.
for _ in 1 2 3; do
  ok a net_configure '{"settings":{"enabled":true,"port":0}}' >/dev/null
  sleep 1
  ok a net_configure '{"settings":{"enabled":false}}' >/dev/null
done

# The address book with networking off: refusals, then the stored normalised list.
before="$(peer_of a "$NODE_b")"
expect "$(refused a add_peer '{"address":"not-a-node@10.31.0.2"}')" '"That isn'"'"'t a node ID. Paste the other device'"'"'s share address, shown in its Network & peers under This device."' \
  "bad node id"
expect "$(refused a add_peer "{\"address\":\"$(tr a-f A-F <<<"$NODE_b")@10.31.0.2\"}")" \
  '"That isn'"'"'t a node ID. Paste the other device'"'"'s share address, shown in its Network & peers under This device."' "upper-case hex"
expect "$(refused a add_peer "{\"address\":\"$NODE_b@host:\"}")" '"Invalid port in host:"' "empty port"
expect "$(refused a add_peer "{\"address\":\"$NODE_b@10.31.0.2:22,bad_host!\"}")" '"Invalid address: bad_host!"' \
  "a bad piece after a good one"
expect "$(peer_of a "$NODE_b")" "$before" "refused texts store nothing"
# The node id in base32, which is stored as hex.
base32="$(printf "$(sed 's/../\\x&/g' <<<"$NODE_b")" | base32 -w0 | tr -d =)"
ok a add_peer "{\"address\":\" $base32@Office.Example:22, [::1] 10.31.0.2,10.31.0.2:47474 \"}" >/dev/null
peer="$(peer_of a "$NODE_b")"
expect "$(jq -c .addresses <<<"$peer")" '["office.example:22","[::1]:47474","10.31.0.2:47474"]' "stored list"
expect "$(jq -r .isManual <<<"$peer")" true "added by hand"
echo "discovery between hosts: all checks passed"
