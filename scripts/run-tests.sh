#!/usr/bin/env bash
# Runs every suite: the C++ tests through CTest, then the front-end's suites when present.
set -euo pipefail
build="${1:-build}"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
status=0
# Every suite runs once: a suite that fails only sometimes has a fault to find.
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" || status=1
if [ -f frontend/package.json ]; then
  (cd frontend && npm test) || status=1
  # The page in headless Chromium against the test host.
  if [ -d frontend/e2e ]; then
    SC_BUILD_DIR="$(cd "$build" && pwd)" node --test frontend/e2e/ || status=1
  fi
fi
exit $status
