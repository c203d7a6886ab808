#!/usr/bin/env bash
# Three devices of one user as test hosts: sync_now on each in turn, a new connection reaching the
# others with no sync_now, a stranger that receives nothing, and bad frames from a bare peer that
# leave the node syncing.
set -euo pipefail
testhost="$1"
p2ptool="$(dirname "$testhost")/spindlecrest-p2ptool"
source "$(dirname "${BASH_SOURCE[0]}")/hosts_lib.sh"

online() {
  ok "$1" setup_identity '{"password":null}' >/dev/null
  ok "$1" net_configure '{"settings":{"enabled":true,"port":0}}' >/dev/null
  wait_online "$1"
}
share() { jq -r .shareAddress <<<"$(ok "$1" net_status '{}')"; }
names() { jq -c '[.[] | .name] | sort' <<<"$(ok "$1" list_connections '{}')"; }
# updatedAt stays as written on the device that wrote it.
records() { jq -cS '[.[] | {id, name, host, port, teamId}] | sort_by(.id)' <<<"$(ok "$1" list_connections '{}')"; }

start a
online a
share_a="$(share a)"
node_a="${share_a%%@*}"
user_a="$(jq -r .userId <<<"$(ok a get_profile '{}')")"

# b and c become devices of a's user by pairing.
for host in b c; do
  start "$host"
  online "$host"
  ok "$host" add_peer "{\"address\":\"$share_a\"}" >/dev/null
  code="$(jq -r .code <<<"$(ok a show_pairing_code '{}')")"
  ok "$host" pair_device "{\"nodeId\":\"$node_a\",\"code\":\"$code\",\"keepData\":false,\"password\":null}" >/dev/null
  expect "$(jq -r .userId <<<"$(ok "$host" get_profile '{}')")" "$user_a" "$host's user after pairing"
  wait_online "$host"
done
for pair in a:b a:c b:a b:c c:a c:b; do
  ok "${pair%%:*}" add_peer "{\"address\":\"$(share "${pair#*:}")\"}" >/dev/null
done

# Each writes; sync_now on each in turn; then all hold the same connections.
for host in a b c; do
  ok "$host" create_connection "{\"input\":{\"name\":\"from $host\",\"host\":\"$host.example\"}}" >/dev/null
done
for host in a b c; do
  report="$(ok "$host" sync_now '{}')"
  expect "$(jq -c 'keys_unsorted' <<<"$report")" '["peers","synced","pulled","pushed","errors"]' "$host's report"
  expect "$(jq -c '[.peers, .synced, .errors]' <<<"$report")" '[2,2,[]]' "$host's report: $report"
done
expect "$(names a)" '["from a","from b","from c"]' "a's connections"
records_a="$(records a)"
expect "$(records b)" "$records_a" "b's connections"
expect "$(records c)" "$records_a" "c's connections"

# A new connection on b reaches a and c through the loops alone (the wake-up pass).
ok b create_connection '{"input":{"name":"later","host":"later.example"}}' >/dev/null
written=$(date +%s%N)
for host in a c; do
  until jq -e 'index("later")' <<<"$(names "$host")" >/dev/null; do
    (($(date +%s%N) - written < 30000000000)) || fail "the new connection did not reach $host"
    sleep 0.1
  done
done
echo "the new connection reached a and c after $((($(date +%s%N) - written) / 1000000)) ms"

# A stranger that knows a (and is known by a) receives nothing.
start s
online s
ok s add_peer "{\"address\":\"$share_a\"}" >/dev/null
expect "$(jq -r .trust <<<"$(ok a add_peer "{\"address\":\"$(share s)\"}")")" unknown "the stranger seen from a"
ok a sync_now '{}' >/dev/null
expect "$(jq -c '[.peers, .synced, .pulled]' <<<"$(ok s sync_now '{}')")" '[0,0,0]' "the stranger's report"
expect "$(names s)" '[]' "the stranger's connections"

# Bad frames from a bare peer: each is answered and closed, and the node still syncs.
mkfifo "$work/to_tool" "$work/from_tool"
"$p2ptool" --serve none <"$work/to_tool" >"$work/from_tool" 2>"$work/p2ptool.log" &
pids+=("$!")
exec 7>"$work/to_tool" 8<"$work/from_tool"
read_event() {
  local line
  read -r -t 20 line <&8 || fail "the p2p tool said nothing"
  printf '%s' "$line"
}
expect "$(jq -r .event <<<"$(read_event)")" ready "the p2p tool"
# tool_request ID TEXT: a new connection to a, TEXT on it; prints the answer, checks the close.
tool_request() {
  jq -cn --arg id "$1" --arg node "$node_a" --arg addr "${share_a#*@}" \
    '{cmd:"dial", id:$id, nodeId:$node, addrs:($addr | split(","))}' >&7
  expect "$(jq -r .ok <<<"$(read_event)")" true "the tool's dial"
  jq -cn --arg id "$1" --arg text "$2" '{cmd:"request", id:$id, text:$text}' >&7
  local answer closed
  answer="$(read_event)"
  closed="$(read_event)"
  [ "$(jq -r .event <<<"$answer")" = response ] || { local t="$answer"; answer="$closed"; closed="$t"; }
  echo "$(jq -r '.text | fromjson | "\(.code): \(.message)"' <<<"$answer"); $(jq -r '"\(.event) \(.code) \(.reason)"' <<<"$closed")"
}
closed="; peer-closed 1 refused"
expect "$(tool_request 1 '{"type":"syncLog","teamId":"t","after":0,"limit":1}')" \
  "helloFirst: Introduce this device first$closed" "a request before hello"
[[ "$(tool_request 2 'not json')" =~ ^badRequest:\ malformed\ message:\ .*$closed$ ]] || fail "not JSON"
[[ "$(tool_request 3 '{"type":"hello","cert":1} x')" =~ ^badRequest:\ malformed\ message:\ .*$closed$ ]] \
  || fail "trailing bytes"
expect "$(tool_request 4 "$(head -c 70000 /dev/zero | tr '\0' ' ')")" "badRequest: stream too long$closed" \
  "64 KiB + 1 before hello"
echo '{"cmd":"quit"}' >&7

ok a create_connection '{"input":{"name":"after the bad frames","host":"x.example"}}' >/dev/null
expect "$(jq -c '[.synced, .errors]' <<<"$(ok a sync_now '{}')")" '[2,[]]' "a syncs after the bad frames"
expect "$(records b)" "$(records a)" "b after the bad frames"
expect "$(records c)" "$(records a)" "c after the bad frames"
echo "sync hosts: ok"
