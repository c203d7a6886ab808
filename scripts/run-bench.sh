#!/usr/bin/env bash
# Runs every benchmark program built under bench/ (bench_*), then the scripted ones (bench/*.sh).
set -euo pipefail
build="${1:-build-release}"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
shopt -s nullglob
for b in "$build"/bench/bench_*; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b"
done
for s in "$root"/bench/*.sh; do
  echo "== $(basename "$s")"
  bash "$s" "$build"
done
