#!/usr/bin/env bash
# Two test hosts on loopback, paired with no address given to the device that showed the code:
# it reaches the new device where that one came from, also after its own port changed, and the
# new device meets it again at its new port with no address pasted.
set -euo pipefail
testhost="$1"
source "$(dirname "${BASH_SOURCE[0]}")/hosts_lib.sh"

online() {
  ok "$1" net_configure '{"settings":{"enabled":true,"port":0}}' >/dev/null
  wait_online "$1"
}
port_of() { jq -r .port <<<"$(ok "$1" net_status '{}')"; }
names() { jq -c '[.[].name] | sort' <<<"$(ok "$1" list_connections '{}')"; }
synced() {
  local report
  report="$(ok "$1" sync_now '{}')"
  expect "$(jq -c '[.synced, .errors]' <<<"$report")" '[1,[]]' "$2"
}

start a
start b
pair_hosts a b
node_b="$(jq -r .nodeId <<<"$(ok b net_status '{}')")"
synced b "b's first sync with a"

# a was given no address for b, yet lists where b came from and reaches it.
row="$(jq -c --arg n "$node_b" '.[] | select(.nodeId == $n) | .addresses' <<<"$(ok a list_peers '{}')")"
expect "$row" "[\"127.0.0.1:$(port_of b)\"]" "a's addresses for b"
ok a create_connection '{"input":{"name":"from-a","host":"a.example"}}' >/dev/null
synced a "a's sync with b"
expect "$(names b)" '["from-a"]' "b's connections"

# a's networking off and on again, on another port.
old_port="$(port_of a)"
ok a net_configure '{"settings":{"enabled":false,"port":0}}' >/dev/null
online a
[ "$(port_of a)" != "$old_port" ] || fail "a came back on the same port"
ok a create_connection '{"input":{"name":"moved","host":"m.example"}}' >/dev/null
synced a "a's sync with b from its new port"
expect "$(names b)" '["from-a","moved"]' "b's connections after a moved"
ok b create_connection '{"input":{"name":"from-b","host":"b.example"}}' >/dev/null
synced b "b's sync with a at a's new port"
expect "$(names a)" '["from-a","from-b","moved"]' "a's connections"
echo "reach hosts: ok"
