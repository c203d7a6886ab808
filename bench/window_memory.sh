#!/usr/bin/env bash
# The release program's window under Xvfb: exec to first render, and the whole process tree's
# proportional set size at the agreement screen and at the main window.
set -euo pipefail
build="${1:-build-release}"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
SC_BUILD_DIR="$(cd "$build" && pwd)" node "$root/bench/window_memory.mjs"
