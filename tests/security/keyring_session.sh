#!/usr/bin/env bash
# Runs a test binary under a private session bus with gnome-keyring's Secret Service, unlocked,
# in a throw-away home; the keyring daemon is stopped before returning.
set -u
tmp=$(mktemp -d)
chmod 700 "$tmp"
export HOME="$tmp" XDG_DATA_HOME="$tmp/data" XDG_RUNTIME_DIR="$tmp/run" XDG_CONFIG_HOME="$tmp/config"
mkdir -p "$XDG_DATA_HOME" "$XDG_RUNTIME_DIR" "$XDG_CONFIG_HOME"
chmod 700 "$XDG_RUNTIME_DIR"
printf 'session-password' | gnome-keyring-daemon --unlock --components=secrets --foreground >"$tmp/keyring.log" 2>&1 &
daemon=$!
up=0
for _ in $(seq 1 100); do
  if dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q "boolean true"; then
    up=1
    break
  fi
  sleep 0.1
done
status=1
if [ "$up" = 1 ]; then
  SC_KEYRING_SESSION=1 "$@"
  status=$?
else
  echo "the Secret Service did not come up" >&2
  cat "$tmp/keyring.log" >&2
fi
kill "$daemon" 2>/dev/null
wait "$daemon" 2>/dev/null
rm -rf "$tmp"
exit $status
