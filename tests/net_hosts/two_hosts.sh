#!/usr/bin/env bash
# Two or three test hosts on loopback: networking turned on, the node id across a restart, a held
# port, the relay and argument errors, contacts between two devices of one user and a stranger,
# and networking turned off again.
set -euo pipefail
testhost="$1"
source "$(dirname "${BASH_SOURCE[0]}")/hosts_lib.sh"

start a
ok a setup_identity '{"password":null}' >/dev/null
status="$(ok a net_status '{}')"
expect "$(jq -r .state <<<"$status")" off "networking is off at first"

status="$(ok a net_configure '{"settings":{"enabled":true,"port":0}}')"
expect "$(jq -r .state <<<"$status")" online "state after enabling"
node_a="$(jq -r .nodeId <<<"$status")"
[[ "$node_a" =~ ^[0-9a-f]{64}$ ]] || fail "node id [$node_a]"
port_a="$(jq -r .port <<<"$status")"
expect "$(jq -r '.addresses[0]' <<<"$status")" "127.0.0.1:$port_a" "first address"
expect "$(jq -r '.shareAddress' <<<"$status")" "$node_a@$(jq -r '.addresses | join(",")' <<<"$status")" "share address"

# A held port: another one and the warning naming the held one.
status="$(ok a net_configure "{\"settings\":{\"enabled\":true,\"port\":$port_a}}")"
expect "$(jq -r .port <<<"$status")" "$port_a" "the port it asked for"
start b
ok b setup_identity '{"password":null}' >/dev/null
status="$(ok b net_configure "{\"settings\":{\"enabled\":true,\"port\":$port_a}}")"
expect "$(jq -r .state <<<"$status")" online "b online beside a held port"
[ "$(jq -r .port <<<"$status")" != "$port_a" ] || fail "b got the held port"
expect "$(jq -r .warning <<<"$status")" \
  "UDP port $port_a is in use, so another port was picked. Devices that added this one by hand need its new address." \
  "held-port warning"

# The relay and argument errors.
expect "$(refused a net_configure '{"settings":{"relay":"custom","relayUrl":"relay.example"}}')" \
  '"Enter the relay'"'"'s URL, starting with https://"' "relay prefix"
expect "$(refused a net_configure '{"settings":{"relay":"custom","relayUrl":"https://"}}')" \
  '"That relay URL isn'"'"'t valid"' "relay url"
refused a net_configure '{"settings":{"port":70000}}' | grep -q 'invalid args `settings` for command `net_configure`' \
  || fail "port argument error"
expect "$(jq -r .state <<<"$(ok a net_status '{}')")" online "a refused change leaves networking as it was"

# The node id survives a restart.
stop a
start a
wait_online a
status="$(ok a net_status '{}')"
expect "$(jq -r .nodeId <<<"$status")" "$node_a" "node id after a restart"
addrs_a="$(jq -c .addresses <<<"$status")"

# A second device of a's user: the data folder copied with its own device id.
stop a
cp -a "$work/a" "$work/a2"
rm -f "$work/a2/ready"
sqlite3 "$work/a2/data/com.spindlecrest.app/spindlecrest.db" \
  "UPDATE app_settings SET value = '01JZZZZZZZZZZZZZZZZZZZZZZZ' WHERE key = 'identity.device_id'"
start a
start a2
wait_online a
wait_online a2
status="$(ok a net_status '{}')"
addrs_a="$(jq -c .addresses <<<"$status")"
status2="$(ok a2 net_status '{}')"
node_a2="$(jq -r .nodeId <<<"$status2")"
[ "$node_a2" != "$node_a" ] || fail "two devices of one user share a node id"

contact="$(ok a2 test_contact_peer "{\"nodeId\":\"$node_a\",\"addresses\":$addrs_a}")"
expect "$(jq -r .trust <<<"$contact")" sameUser "a seen from a2"
contact="$(ok a test_contact_peer "{\"nodeId\":\"$node_a2\",\"addresses\":$(jq -c .addresses <<<"$status2")}")"
expect "$(jq -r .trust <<<"$contact")" sameUser "a2 seen from a"
stop a
stop a2
for pair in "a:$node_a2" "a2:$node_a"; do
  host="${pair%%:*}"
  peer="${pair#*:}"
  cert="$(sqlite3 "$work/$host/data/com.spindlecrest.app/spindlecrest.db" \
    "SELECT COUNT(*) FROM peers WHERE node_id = '$peer' AND user_id IS NOT NULL AND device_id IS NOT NULL")"
  expect "$cert" 1 "$host remembers the other device with its certificate"
done

# A stranger is unknown.
status_b="$(ok b net_status '{}')"
start a
wait_online a
contact="$(ok a test_contact_peer "{\"nodeId\":\"$(jq -r .nodeId <<<"$status_b")\",\"addresses\":$(jq -c .addresses <<<"$status_b")}")"
expect "$(jq -r .trust <<<"$contact")" unknown "a stranger"
expect "$(refused a test_contact_peer '{"nodeId":"abc"}')" '"Invalid node ID"' "a bad node id"

# Turning networking off frees the port.
port_b="$(jq -r .port <<<"$status_b")"
status="$(ok b net_configure "{\"settings\":{\"enabled\":false,\"port\":$port_b}}")"
expect "$(jq -r .state <<<"$status")" off "b after disabling"
expect "$(jq -r .nodeId <<<"$status")" null "no node id while off"
status="$(ok a net_configure "{\"settings\":{\"enabled\":true,\"port\":$port_b}}")"
expect "$(jq -r .port <<<"$status")" "$port_b" "b's old port is free"
expect "$(jq -r .warning <<<"$status")" null "no warning on a free port"
echo "two hosts: all checks passed"
