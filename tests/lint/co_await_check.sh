#!/usr/bin/env bash
# The co_await lambda check reports exactly the cases its fixture marks, and passes the tree.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
cases="$root/tests/lint/co_await_cases.txt"
check="$root/scripts/check-co-await.pl"
expected="$(grep -n 'flagged$' "$cases" | cut -d: -f1 | sort -n | uniq | tr '\n' ' ')"
got="$(perl "$check" "$cases" | cut -d: -f2 | sort -n | uniq | tr '\n' ' ' || true)"
if [ "$got" != "$expected" ]; then
  echo "the check reported lines [$got], the fixture marks [$expected]" >&2
  perl "$check" "$cases" >&2 || true
  exit 1
fi
if perl "$check" "$cases" >/dev/null; then
  echo "the check passed a file with flagged cases" >&2
  exit 1
fi
cd "$root"
git ls-files -z -- '*.cpp' '*.hpp' '*.h' | xargs -0 -r perl "$check"
