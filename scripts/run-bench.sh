#!/usr/bin/env bash
# Runs every benchmark program built under bench/ (bench_*), then the scripted ones (bench/*.sh).
set -euo pipefail
build="${1:-build-release}"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
shopt -s nullglob
# The terminal benchmark runs a VTE terminal beside the window: Debian's xfce4-terminal.
if ! command -v xfce4-terminal >/dev/null; then
  echo "== installing xfce4-terminal for bench_terminal_window"
  if [ "$(id -u)" = 0 ]; then apt-get install -y --no-install-recommends xfce4-terminal >/dev/null; else sudo apt-get install -y --no-install-recommends xfce4-terminal >/dev/null; fi || echo "xfce4-terminal could not be installed: the VTE comparison is skipped"
fi
for b in "$build"/bench/bench_*; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b"
done
for s in "$root"/bench/*.sh; do
  echo "== $(basename "$s")"
  bash "$s" "$build"
done
