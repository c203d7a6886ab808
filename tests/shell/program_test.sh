#!/usr/bin/env bash
# The real program under its own Xvfb: it starts, shows its first screen, keeps running, and
# SIGTERM ends it cleanly.
set -euo pipefail
bin="$1"
root="$(mktemp -d /tmp/sc-program-XXXXXX)"
# The web view's helper processes may still be writing their caches for a moment after the exit.
trap 'for _ in 1 2 3 4 5 6 7 8 9 10; do rm -rf "$root" 2>/dev/null && break; sleep 0.2; done' EXIT
export XDG_DATA_HOME="$root/data" XDG_STATE_HOME="$root/state" XDG_CACHE_HOME="$root/cache" XDG_CONFIG_HOME="$root/config"
bash "$(dirname "$0")/../support/xvfb.sh" bash -c '
  "$0" >"$XDG_STATE_HOME.out" 2>&1 &
  pid=$!
  log="$XDG_STATE_HOME/com.spindlecrest.app/logs/spindlecrest.log"
  # The page logs its first screen; until then the program must stay up.
  for _ in $(seq 600); do
    grep -q "first render" "$log" 2>/dev/null && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  if ! kill -0 "$pid" 2>/dev/null; then echo "the program ended by itself"; cat "$XDG_STATE_HOME.out"; exit 1; fi
  if ! grep -q "first render" "$log"; then echo "no first screen within 30 s"; cat "$XDG_STATE_HOME.out"; exit 1; fi
  kill -TERM "$pid"
  for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$pid" 2>/dev/null; then kill -KILL "$pid"; echo "no exit within 10 s of SIGTERM"; exit 1; fi
  wait "$pid" || { echo "exit status $?"; cat "$XDG_STATE_HOME.out"; exit 1; }
  grep -q "starting on linux" "$log"
' "$bin"
