#!/usr/bin/env bash
# The terminal tab in headless Chromium against the test host and the sshd fixture: `cat` of a file
# into xterm.js, and Ctrl+C two seconds into a `seq` flood to the next prompt's marker. Needs root.
set -euo pipefail
build="${1:-build-release}"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
if [ "$(id -u)" != 0 ]; then
  echo "terminal_page skipped: the sshd fixture needs root"
  exit 0
fi
SC_BUILD_DIR="$(cd "$build" && pwd)" node "$root/bench/terminal_page.mjs"
