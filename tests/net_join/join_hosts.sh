#!/usr/bin/env bash
# Three test hosts on loopback: A's admin makes a team with a connection and an invite; B and C
# redeem the same link at the same moment, and exactly one of them gets the team and its
# connection; a revoked invite, an expired link and a text that is not an invite are refused.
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
done
team="$(jq -r .teamId <<<"$(ok a create_team '{"name":"Ops","description":""}')")"
ok a create_connection "{\"input\":{\"name\":\"web\",\"host\":\"web.example\",\"teamId\":\"$team\"}}" >/dev/null
link="$(jq -r .token <<<"$(ok a create_invite "{\"teamId\":\"$team\",\"role\":\"EDITOR\",\"hours\":1}")")"

# B and C at the same moment: each answer into a file of its own.
joins=()
for n in b c; do
  (call "$n" join_team "$(jq -nc --arg t "$link" '{token: $t}')" >"$work/join-$n" 2>&1 && echo ok >"$work/status-$n" ||
    echo refused >"$work/status-$n") &
  joins+=($!)
done
wait "${joins[@]}"
used='"This invite was already used. Ask for a new one."'
winner=""
for n in b c; do
  if [ "$(cat "$work/status-$n")" = ok ]; then
    [ -z "$winner" ] || fail "both b and c joined"
    winner="$n"
    expect "$(jq -r .teamId <"$work/join-$n")" "$team" "the team $n joined"
  else
    expect "$(cat "$work/join-$n")" "$used" "the refusal of $n"
  fi
done
[ -n "$winner" ] || fail "neither b nor c joined: $(cat "$work/join-b") / $(cat "$work/join-c")"
expect "$(jq -c '[.[].name]' <<<"$(ok "$winner" list_connections "{\"teamId\":\"$team\"}")")" '["web"]' \
  "the winner holds the team's connection"
winner_members="$(jq -r '.[] | select(.teamId == "'"$team"'") | .members' <<<"$(ok "$winner" list_teams '{}')")"
expect "$winner_members" 2 "members the winner sees"
members="$(ok a list_team_members "{\"teamId\":\"$team\"}")"
expect "$(jq -r 'length' <<<"$members")" 2 "A's member list: the admin and the winner"
expect "$(jq -r '[.[] | select(.isMe | not) | .role][0]' <<<"$members")" EDITOR "the winner's role"

# A revoked invite, an expired link and a text that is not an invite.
made="$(ok a create_invite "{\"teamId\":\"$team\",\"role\":\"READER\",\"hours\":1}")"
ok a revoke_invite "$(jq -c '{id: .invite.id}' <<<"$made")" >/dev/null
loser=b
[ "$winner" = b ] && loser=c
expect "$(refused "$loser" join_team "$(jq -c '{token: .token}' <<<"$made")")" \
  '"This invite was revoked. Ask for a new one."' "revoked invite"
expired="$(sed -E 's/&exp=[0-9]+/\&exp=1/' <<<"$link")"
expect "$(refused "$loser" join_team "$(jq -nc --arg t "$expired" '{token: $t}')")" \
  '"This invite expired. Ask for a new one."' "expired link"
expect "$(refused "$loser" join_team '{"token":"https://example.test/join?team=1"}')" \
  '"That isn'"'"'t a Spindlecrest invite. Paste the whole spindlecrest://invite link."' "not an invite"
echo "joining between hosts: all checks passed"
