#!/usr/bin/env bash
# Two programs started at the same moment on one fresh data folder, again and again: one runs, the
# other stops at once saying why, and the file holds one schema and one Personal workspace.
set -euo pipefail
testhost="$1"
rounds="${2:-50}"
work="$(mktemp -d /tmp/sc-one-instance-XXXXXX)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL (round $round): $*" >&2
  for n in a b; do echo "--- $n:" >&2; cat "$dir/$n.out" "$dir/$n.err" >&2 || true; done
  exit 1
}
migrations="$(ls "$(dirname "$0")/../../migrations"/*.sql | wc -l)"

for round in $(seq "$rounds"); do
  dir="$work/$round"
  mkdir -p "$dir/run"
  pids=()
  for n in a b; do
    HOME="$dir" XDG_DATA_HOME="$dir/data" XDG_STATE_HOME="$dir/state" XDG_RUNTIME_DIR="$dir/run" \
      DBUS_SESSION_BUS_ADDRESS= "$testhost" --port 0 >"$dir/$n.out" 2>"$dir/$n.err" &
    pids+=("$!")
  done
  # Each either says it listens or ends; at most 30 s.
  running=()
  for i in 0 1; do
    n=$([ "$i" = 0 ] && echo a || echo b)
    for _ in $(seq 300); do
      grep -q '^listening' "$dir/$n.out" && break
      kill -0 "${pids[$i]}" 2>/dev/null || break
      sleep 0.1
    done
    if grep -q '^listening' "$dir/$n.out"; then running+=("$n"); fi
  done
  [ "${#running[@]}" = 1 ] || fail "${#running[@]} of the two programs run"
  loser=$([ "${running[0]}" = a ] && echo b || echo a)
  loser_pid=$([ "$loser" = a ] && echo "${pids[0]}" || echo "${pids[1]}")
  winner_pid=$([ "$loser" = a ] && echo "${pids[1]}" || echo "${pids[0]}")
  status=0
  wait "$loser_pid" || status=$?
  [ "$status" = 1 ] || fail "the second program ended with $status"
  grep -q 'Spindlecrest is already running with this data folder' "$dir/$loser.err" ||
    fail "the second program did not say why it stopped"
  kill -TERM "$winner_pid"
  wait "$winner_pid" || fail "the running program did not end cleanly"
  db="$dir/data/com.spindlecrest.app/spindlecrest.db"
  counts="$(sqlite3 "$db" "SELECT COUNT(*) FROM schema_migrations WHERE success = 1;
    SELECT COUNT(*) FROM teams WHERE is_personal = 1 AND is_deleted = 0; SELECT COUNT(*) FROM smart_views;" |
    tr '\n' ' ')"
  [ "$counts" = "$migrations 1 1 " ] || fail "migrations, Personal workspaces, views: $counts"
  rm -rf "$dir"
done
echo "$rounds rounds: one program ran each time"
