#!/usr/bin/env bash
# Two test hosts on loopback, paired the way a user pairs them (no address given to the device that
# shows the code): how long an edit on one takes to show on the other by the sync loop alone, each
# way, median of 10. Usage: bench/pairing_reach.sh [build folder]
set -euo pipefail
build="${1:-build-release}"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
testhost="$root/$build/testhost/testhost"
[ -x "$testhost" ] || testhost="$build/testhost/testhost"
source "$root/tests/net_hosts/hosts_lib.sh"
rounds=10

now_ms() { echo $(($(date +%s%N) / 1000000)); }
# arrival FROM TO NAME: milliseconds from the edit on FROM until TO lists it (at most 150 s).
arrival() {
  local start
  start="$(now_ms)"
  ok "$1" create_connection "{\"input\":{\"name\":\"$3\",\"host\":\"h.example\"}}" >/dev/null
  for _ in $(seq 1 3000); do
    if jq -e --arg n "$3" 'any(.[]; .name == $n)' <<<"$(ok "$2" list_connections '{}')" >/dev/null; then
      echo $(($(now_ms) - start))
      return
    fi
    sleep 0.05
  done
  echo "never"
}
median() { sort -n | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

start a
start b
pair_hosts a b
# B's start-up pass after pairing brings A's data; wait for it, as a user would.
for _ in $(seq 1 600); do
  [ "$(jq -r '.[0].lastSyncAt // empty' <<<"$(ok b list_peers '{}')")" != "" ] && break
  sleep 0.1
done

ab=() ba=()
for i in $(seq 1 "$rounds"); do
  ab+=("$(arrival a b "a-to-b-$i")")
  ba+=("$(arrival b a "b-to-a-$i")")
done
echo "A->B ms: ${ab[*]}"
echo "B->A ms: ${ba[*]}"
printf 'A->B median: %s ms\n' "$(printf '%s\n' "${ab[@]}" | grep -v never | median)"
printf 'B->A median: %s ms\n' "$(printf '%s\n' "${ba[@]}" | grep -v never | median)"
