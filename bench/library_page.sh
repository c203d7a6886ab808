#!/usr/bin/env bash
# The connections page in headless Chromium over 10,000 connections: search time and keystroke to
# frame while typing, and frame times during a scripted scroll.
set -euo pipefail
build="${1:-build-release}"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
SC_BUILD_DIR="$(cd "$build" && pwd)" node "$root/bench/library_page.mjs"
