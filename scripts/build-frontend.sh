#!/usr/bin/env bash
# Builds frontend/dist, installing the front-end's npm packages first when they are missing.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/../frontend"
stamp=node_modules/.install-stamp
if [ ! -f "$stamp" ] || [ package-lock.json -nt "$stamp" ]; then
  npm ci --no-audit --no-fund --loglevel=error
  touch "$stamp"
fi
npm run build --silent
