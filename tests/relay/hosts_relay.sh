#!/usr/bin/env bash
# Two test hosts in network namespaces with no route between them, each linked only to a relay
# namespace, both on "custom" with one spindlecrest-relay: status, add_peer and contact_peer
# through the relay, and the relay's stop and restart.
set -euo pipefail
testhost="$1"
relay="$2"
if [ "$(id -u)" != 0 ] || ! command -v jq >/dev/null; then
  echo "skipped: network namespaces need root"
  exit 77
fi
tag="$$"
ns() { echo "schr$1$tag"; }
source "$(dirname "${BASH_SOURCE[0]}")/../net_hosts/hosts_lib.sh"
relay_pid=""
teardown() {
  [ -n "$relay_pid" ] && kill "$relay_pid" 2>/dev/null && wait "$relay_pid" 2>/dev/null || true
  cleanup
  for n in a b r; do ip netns del "$(ns $n)" 2>/dev/null || true; done
}
trap teardown EXIT

for n in r a b; do ip netns add "$(ns $n)"; ip -n "$(ns $n)" link set lo up; done
ip link add "ra$tag" netns "$(ns r)" type veth peer name "ar$tag" netns "$(ns a)"
ip link add "rb$tag" netns "$(ns r)" type veth peer name "br$tag" netns "$(ns b)"
ip -n "$(ns r)" addr add 10.78.0.1/32 dev lo
ip -n "$(ns r)" addr add 10.78.1.1/24 dev "ra$tag"
ip -n "$(ns r)" addr add 10.78.2.1/24 dev "rb$tag"
ip -n "$(ns a)" addr add 10.78.1.2/24 dev "ar$tag"
ip -n "$(ns b)" addr add 10.78.2.2/24 dev "br$tag"
for l in "r ra" "r rb" "a ar" "b br"; do set -- $l; ip -n "$(ns $1)" link set "$2$tag" up; done
ip -n "$(ns a)" route add 10.78.0.1/32 via 10.78.1.1
ip -n "$(ns b)" route add 10.78.0.1/32 via 10.78.2.1

# start_relay [PORT]: the relay in its namespace; sets relay_url.
start_relay() {
  : >"$work/relay.out"
  ip netns exec "$(ns r)" "$relay" --listen "10.78.0.1:${1:-0}" >"$work/relay.out" 2>"$work/relay.err" &
  relay_pid=$!
  for _ in $(seq 1 100); do grep -q '^listening' "$work/relay.out" && break; sleep 0.1; done
  relay_url="$(sed -n 's/^listening //p' "$work/relay.out")"
  [ -n "$relay_url" ] || fail "the relay did not start: $(cat "$work/relay.err")"
}

in_namespaces a b
# relay_state NAME WANT SECONDS: until the host's relayConnected is WANT.
relay_state() {
  for _ in $(seq 1 $(($3 * 10))); do
    [ "$(jq -r .relayConnected <<<"$(ok "$1" net_status '{}')")" = "$2" ] && return 0
    sleep 0.1
  done
  fail "relayConnected of $1 did not become $2 within $3 s"
}

start_relay
relay_port="${relay_url##*:}"
relay_port="${relay_port%/}"
for n in a b; do
  start "$n" --net-any-interface
  ok "$n" setup_identity '{"password":null}' >/dev/null
  ok "$n" net_configure "{\"settings\":{\"enabled\":true,\"port\":0,\"relay\":\"custom\",\"relayUrl\":\"$relay_url\"}}" >/dev/null
done
for n in a b; do
  relay_state "$n" true 10
  status="$(ok "$n" net_status '{}')"
  expect "$(jq -r '.addresses[-1]' <<<"$status")" "$relay_url" "$n's addresses end with the relay"
  expect "$(jq -r .relayUrl <<<"$status")" "$relay_url" "$n's relayUrl"
done
! ip netns exec "$(ns b)" ping -c 1 -W 1 10.78.1.2 >/dev/null 2>&1 || fail "b reaches a directly"

share_a="$(jq -r .shareAddress <<<"$(ok a net_status '{}')")"
node_a="${share_a%%@*}"
ok b add_peer "{\"address\":\"$share_a\"}" >/dev/null
peer="$(ok b contact_peer "{\"nodeId\":\"$node_a\"}")"
expect "$(jq -r .lastError <<<"$peer")" null "contact through the relay"

kill -TERM "$relay_pid"
wait "$relay_pid" || fail "the relay did not end cleanly"
relay_pid=""
relay_state a false 5
relay_state b false 5
start_relay "$relay_port"
relay_state a true 10
relay_state b true 10
peer="$(ok b contact_peer "{\"nodeId\":\"$node_a\"}")"
expect "$(jq -r .lastError <<<"$peer")" null "contact after the relay's restart"
echo "hosts through a relay: all checks passed"
