#!/usr/bin/env bash
# Runs every benchmark binary built under bench/ (names bench_*).
set -euo pipefail
build="${1:-build-release}"
shopt -s nullglob
for b in "$build"/bench/bench_*; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b"
done
