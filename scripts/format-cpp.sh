#!/usr/bin/env bash
# Formats the tracked C++ sources by .clang-format; with --check, changes nothing and fails on a
# file that is not formatted.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
mode=(-i)
if [ "${1:-}" = "--check" ]; then
  mode=(--dry-run --Werror)
fi
git ls-files -z -- '*.cpp' '*.hpp' '*.h' | xargs -0 -r clang-format --style=file "${mode[@]}"
