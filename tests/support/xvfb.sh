#!/usr/bin/env bash
# Runs a command under an Xvfb of its own. The server picks a free display itself and says which
# once it accepts clients, so suites starting at the same moment never race for one number.
set -euo pipefail
dir="$(mktemp -d /tmp/sc-xvfb-XXXXXX)"
Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp 3>"$dir/display" 2>"$dir/log" &
xvfb=$!
trap 'kill "$xvfb" 2>/dev/null; wait "$xvfb" 2>/dev/null; rm -rf "$dir"' EXIT
for _ in $(seq 400); do
  [ "$(wc -l <"$dir/display")" -ge 1 ] && break
  if ! kill -0 "$xvfb" 2>/dev/null; then
    cat "$dir/log" >&2
    exit 1
  fi
  sleep 0.05
done
if [ "$(wc -l <"$dir/display")" -lt 1 ]; then
  echo "Xvfb did not start within 20 s" >&2
  exit 1
fi
export DISPLAY=":$(tr -d '\n' <"$dir/display")"
"$@"
