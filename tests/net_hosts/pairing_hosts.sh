#!/usr/bin/env bash
# Pairing between test hosts on loopback: a device shows a code; another with a connection and a
# credential of its own pairs through the share address with its master password and keeps its
# data, and after a sync both hold both devices' connections; wrong, malformed and used-up codes,
# an already paired device and five wrong tries.
set -euo pipefail
testhost="$1"
source "$(dirname "${BASH_SOURCE[0]}")/hosts_lib.sh"
password="correct horse battery"

online() {
  ok "$1" net_configure '{"settings":{"enabled":true,"port":0}}' >/dev/null
  wait_online "$1"
}

start a
ok a setup_identity '{"password":null}' >/dev/null
online a
share_a="$(jq -r .shareAddress <<<"$(ok a net_status '{}')")"
node_a="${share_a%%@*}"
user_a="$(jq -r .userId <<<"$(ok a get_profile '{}')")"
name_a="$(jq -r .displayName <<<"$(ok a get_profile '{}')")"
ok a create_connection '{"input":{"name":"theirs","host":"a.example"}}' >/dev/null

start b
ok b setup_identity "{\"password\":\"$password\"}" >/dev/null
online b
node_b="$(jq -r .nodeId <<<"$(ok b net_status '{}')")"
cred="$(jq -r .id <<<"$(ok b create_credential '{"input":{"name":"login","credType":"PASSWORD","username":"me","password":"s3cret"}}')")"
ok b create_connection "{\"input\":{\"name\":\"mine\",\"host\":\"b.example\",\"credentialId\":\"$cred\"}}" >/dev/null
ok b add_peer "{\"address\":\"$share_a\"}" >/dev/null

code="$(jq -r .code <<<"$(ok a show_pairing_code '{}')")"
last="${code: -1}"
wrong="${code:0:13}$([ "$last" = 0 ] && echo 1 || echo 0)"
pair() { call b pair_device "{\"nodeId\":\"$node_a\",\"code\":\"$1\",\"keepData\":true,\"password\":\"$password\"}"; }
expect "$(! pair "$wrong")" \
  "\"That code doesn't match the one on $name_a. Check the code, and that you picked the device showing it.\"" \
  "a wrong code"
expect "$(! pair "7K4M-Q2XD-9WP")" '"A pairing code has 12 letters and digits, like 7K4M-Q2XD-9WPA"' "a malformed code"
expect "$(jq -r .pairing.triesLeft <<<"$(ok a net_status '{}')")" 5 "a wrong code the initiator catches uses no try"

result="$(pair "$code")" || fail "pairing: $result"
expect "$result" '{"displayName":"'"$name_a"'","connections":1,"credentials":1,"secretsLost":0}' "pair result"
expect "$(jq -r .userId <<<"$(ok b get_profile '{}')")" "$user_a" "b's user after pairing"
wait_online b
new_b="$(jq -r .nodeId <<<"$(ok b net_status '{}')")"
[ "$new_b" != "$node_b" ] || fail "b kept its node id"
expect "$(jq -r .password <<<"$(ok b reveal_credential "{\"id\":\"$cred\"}")")" s3cret "the credential still reveals"
# After a sync each way both hold both devices' connections, by a's user.
ok b sync_now '{}' >/dev/null
ok a sync_now '{}' >/dev/null
connections() { jq -cS '[.[] | {id, name, host, teamId}] | sort_by(.name)' <<<"$(ok "$1" list_connections '{}')"; }
expect "$(jq -c '[.[] | .name]' <<<"$(connections a)")" '["mine","theirs"]' "a's connections after a sync"
expect "$(connections b)" "$(connections a)" "b's connections after a sync"
expect "$(jq -r .pairing <<<"$(ok a net_status '{}')")" null "the code is used up"
expect "$(! pair "$code")" '"That device is already one of yours"' "an already paired device"

# A used-up code, then five wrong codes and the right one, from a third device.
start c
ok c setup_identity '{"password":null}' >/dev/null
online c
ok c add_peer "{\"address\":\"$share_a\"}" >/dev/null
pair_c() { call c pair_device "{\"nodeId\":\"$node_a\",\"code\":\"$1\",\"keepData\":false,\"password\":null}"; }
device_a="$name_a's device"
[ "$name_a" != Me ] || device_a="The other device"
not_showing="\"$device_a is no longer showing a code. Show a new one there and try again.\""
expect "$(! pair_c "$code")" "$not_showing" "a used-up code"
code="$(jq -r .code <<<"$(ok a show_pairing_code '{}')")"
last="${code: -1}"
wrong="${code:0:13}$([ "$last" = 0 ] && echo 1 || echo 0)"
for _ in 1 2 3 4 5; do pair_c "$wrong" >/dev/null && fail "a wrong code paired"; done
expect "$(jq -r .pairing.triesLeft <<<"$(ok a net_status '{}')")" 5 "five wrong codes caught by the initiator"
result="$(pair_c "$code")" || fail "the right code after five wrong ones: $result"
echo "pairing hosts: ok"
