#!/usr/bin/env bash
# A host without IPv6, alone in a network namespace of its own and listening on every interface:
# the node comes online on IPv4 only.
set -euo pipefail
testhost="$1"
if [ "${SC_IN_NETNS:-}" != 1 ]; then
  if [ "$(id -u)" != 0 ] || ! unshare -n true 2>/dev/null; then
    echo "skipped: a network namespace needs root"
    exit 77
  fi
  exec unshare -n env SC_IN_NETNS=1 bash "${BASH_SOURCE[0]}" "$@"
fi
ip link set lo up
for conf in all default lo; do echo 1 >"/proc/sys/net/ipv6/conf/$conf/disable_ipv6"; done
source "$(dirname "${BASH_SOURCE[0]}")/hosts_lib.sh"

start a --net-any-interface
ok a setup_identity '{"password":null}' >/dev/null
status="$(ok a net_configure '{"settings":{"enabled":true,"port":0}}')"
expect "$(jq -r .state <<<"$status")" online "state without IPv6"
expect "$(jq -r .error <<<"$status")" null "error without IPv6"
[[ "$(jq -r .port <<<"$status")" =~ ^[0-9]+$ ]] || fail "no IPv4 port: $status"
expect "$(jq -r '[.addresses[] | select(startswith("["))] | length' <<<"$status")" 0 "IPv6 addresses"
# Only loopback is up here, and loopback is never a direct address of a wildcard socket.
expect "$(jq -r .shareAddress <<<"$status")" "$(jq -r .nodeId <<<"$status")" "share address without addresses"
echo "no IPv6: all checks passed"
