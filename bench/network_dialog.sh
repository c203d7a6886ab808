#!/usr/bin/env bash
# The Network & peers dialog in headless Chromium over 500 peers: opening to the first frame that
# shows the whole dialog, and the processor time that costs.
set -euo pipefail
build="${1:-build-release}"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
SC_BUILD_DIR="$(cd "$build" && pwd)" node "$root/bench/network_dialog.mjs"
