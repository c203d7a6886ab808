#!/usr/bin/env bash
# Three test hosts on loopback: A's admin makes a team that B and C join; A removes C and writes
# on; C's next exchange brings the removal, C marks the team removed and stops syncing it, and
# nothing A wrote after the removal reaches C, while B still gets it.
set -euo pipefail
testhost="$1"
if ! command -v jq >/dev/null; then
  echo "skipped: needs jq"
  exit 77
fi
source "$(dirname "${BASH_SOURCE[0]}")/../net_hosts/hosts_lib.sh"

for n in a b c; do
  start "$n"
  ok "$n" setup_identity '{"password":null}' >/dev/null
  ok "$n" net_configure '{"settings":{"enabled":true,"port":0}}' >/dev/null
  wait_online "$n"
done
team="$(jq -r .teamId <<<"$(ok a create_team '{"name":"Ops","description":""}')")"
ok a create_connection "{\"input\":{\"name\":\"before\",\"host\":\"b.example\",\"teamId\":\"$team\"}}" >/dev/null
for n in b c; do
  link="$(jq -r .token <<<"$(ok a create_invite "{\"teamId\":\"$team\",\"role\":\"READER\",\"hours\":1}")")"
  ok "$n" join_team "$(jq -nc --arg t "$link" '{token: $t}')" >/dev/null
done
names() { jq -c '[.[].name] | sort' <<<"$(ok "$1" list_connections "{\"teamId\":\"$team\"}")"; }
ops() { jq -c --arg t "$team" '.[] | select(.teamId == $t) | {role, removed}' <<<"$(ok "$1" list_teams '{}')"; }
expect "$(ops c)" '{"role":"READER","removed":false}' "c's team before the removal"

user_c="$(jq -r .userId <<<"$(ok c get_profile '{}')")"
ok a remove_member "{\"teamId\":\"$team\",\"userId\":\"$user_c\"}" >/dev/null
ok a create_connection "{\"input\":{\"name\":\"after\",\"host\":\"a.example\",\"teamId\":\"$team\"}}" >/dev/null
ok c sync_now '{}' >/dev/null
expect "$(ops c)" '{"role":null,"removed":true}' "c's team after its next exchange"
expect "$(names c)" '["before"]' "what c holds of the team"
expect "$(jq -c --arg t "$team" '[.workspaces[] | select(.teamId == $t)]' <<<"$(ok c net_status '{}')")" '[]' \
  "the team is no longer among c's synced workspaces"
ok c sync_now '{}' >/dev/null
expect "$(names c)" '["before"]' "nothing after the removal, also at the next exchange"
ok b sync_now '{}' >/dev/null
expect "$(names b)" '["after","before"]' "b still gets what a wrote"
expect "$(ops b)" '{"role":"READER","removed":false}' "b's team"
echo "removal between hosts: all checks passed"
