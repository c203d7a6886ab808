#!/usr/bin/env bash
# The real program under its own Xvfb and session bus: it starts, shows its first screen, keeps
# running with the open-file limit raised; a second start brings the first window forward and
# leaves the data folder alone; a start without the bus stops at the data folder's lock, saying so
# in a dialog; SIGTERM ends it cleanly. Then a start whose database cannot be opened, in a folder
# whose name is not UTF-8, and one written by a newer build, each show a dialog saying why, keep
# the start-up failure line and end with status 1 once the dialog is closed.
set -euo pipefail
bin="$(realpath "$1")"
root="$(mktemp -d /tmp/sc-program-XXXXXX)"
# The web view's helper processes may still be writing their caches for a moment after the exit.
trap 'for _ in 1 2 3 4 5 6 7 8 9 10; do rm -rf "$root" 2>/dev/null && break; sleep 0.2; done' EXIT
export XDG_DATA_HOME="$root/data" XDG_STATE_HOME="$root/state" XDG_CACHE_HOME="$root/cache" XDG_CONFIG_HOME="$root/config"
# A soft limit of open files below the hard one, as desktops start programs.
if [ "$(ulimit -Hn)" = unlimited ] || [ "$(ulimit -Hn)" -gt 1024 ]; then ulimit -Sn 1024; fi
dbus-run-session -- bash "$(dirname "$0")/../support/xvfb.sh" bash -c '
  cd "$(dirname "$XDG_DATA_HOME")"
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

  soft=$(awk "/^Max open files/ {print \$4}" /proc/$pid/limits)
  hard=$(awk "/^Max open files/ {print \$5}" /proc/$pid/limits)
  if [ "$soft" != "$hard" ]; then echo "open files: soft limit $soft, hard limit $hard"; exit 1; fi

  # A start that fails shows a dialog saying why, keeps the line, leaves the file alone and ends
  # with 1 once the dialog is closed (here by SIGTERM, which closes it as the user would).
  # refused NAME DATA LINE REASON [VAR=VALUE...]: the start on DATA, with the environment given.
  refused() {
    local name="$1" data="$2" line="$3" reason="$4" out="$XDG_STATE_HOME.$1"
    shift 4
    local db="$data/com.spindlecrest.app/spindlecrest.db" sum_before sum_after
    sum_before="$(find "$db" -maxdepth 0 -type f -exec sha256sum {} + 2>/dev/null || true)"
    env XDG_DATA_HOME="$data" "$@" "$0" >"$out" 2>&1 &
    local failing=$!
    for _ in $(seq 600); do
      xwininfo -root -tree 2>/dev/null | grep -q "\"Spindlecrest could not start\"" && break
      kill -0 "$failing" 2>/dev/null || break
      sleep 0.05
    done
    if ! xwininfo -root -tree | grep -q "\"Spindlecrest could not start\""; then
      echo "$name: no dialog"; kill -KILL "$failing" 2>/dev/null; cat "$out"; exit 1
    fi
    grep -q "showing why the start failed: $reason" "$log" || { echo "$name: the dialog gives another reason"; exit 1; }
    kill -TERM "$failing"
    local status=0
    wait "$failing" || status=$?
    if [ "$status" != 1 ]; then echo "$name: ended with $status"; cat "$out"; exit 1; fi
    grep -q "^error while building Spindlecrest: $line" "$out" || { echo "$name: no start-up failure line"; cat "$out"; exit 1; }
    sum_after="$(find "$db" -maxdepth 0 -type f -exec sha256sum {} + 2>/dev/null || true)"
    if [ "$sum_after" != "$sum_before" ]; then echo "$name: the library file changed"; exit 1; fi
  }

  listing() { (cd "$XDG_DATA_HOME" && find . -path ./com.spindlecrest.app/webview -prune -o -printf "%p %y\n" | sort); }
  before="$(listing)"
  status=0
  timeout 20 "$0" >"$XDG_STATE_HOME.second" 2>&1 || status=$?
  if [ "$status" != 0 ]; then echo "the second start ended with $status"; cat "$XDG_STATE_HOME.second"; exit 1; fi
  grep -q "already running: brought its window forward" "$XDG_STATE_HOME.second" ||
    { echo "the second start did not forward"; cat "$XDG_STATE_HOME.second"; exit 1; }
  for _ in $(seq 100); do grep -q "bringing the window forward" "$log" && break; sleep 0.05; done
  grep -q "bringing the window forward" "$log" || { echo "the first window was not asked forward"; exit 1; }
  if [ "$(listing)" != "$before" ]; then echo "the second start changed the data folder"; exit 1; fi

  refused third "$XDG_DATA_HOME" "Io(\"Spindlecrest is already running with this data folder" \
    "Spindlecrest cannot use its data folder" DBUS_SESSION_BUS_ADDRESS=
  kill -0 "$pid" 2>/dev/null || { echo "the first program ended"; exit 1; }

  kill -TERM "$pid"
  for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$pid" 2>/dev/null; then kill -KILL "$pid"; echo "no exit within 10 s of SIGTERM"; exit 1; fi
  wait "$pid" || { echo "exit status $?"; cat "$XDG_STATE_HOME.out"; exit 1; }
  grep -q "starting on linux" "$log"

  bad="$(dirname "$XDG_DATA_HOME")/caf$(printf "\xe9")"
  mkdir -p "$bad/com.spindlecrest.app/spindlecrest.db"
  refused unopenable "$bad" "Db(\"could not open .*caf" "The library file could not be opened"

  newer="$(dirname "$XDG_DATA_HOME")/newer"
  mkdir -p "$newer/com.spindlecrest.app"
  sqlite3 "$newer/com.spindlecrest.app/spindlecrest.db" "PRAGMA journal_mode = WAL; PRAGMA user_version = 99; CREATE TABLE kept (x);" >/dev/null
  refused newer "$newer" "Migrate(\"the file is marked as version 99" \
    "This library was last opened by a newer version of Spindlecrest"
' "$bin"
