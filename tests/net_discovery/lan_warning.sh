#!/usr/bin/env bash
# A host alone in a network namespace of its own, listening on every interface, with discovery on:
# with only loopback it comes online with the LAN warning, also when it starts with networking
# already on; with discovery off, or once an interface that carries multicast is up, it has none.
set -euo pipefail
testhost="$1"
if [ "${SC_IN_NETNS:-}" != 1 ]; then
  if [ "$(id -u)" != 0 ] || ! unshare -n true 2>/dev/null || ! command -v jq >/dev/null; then
    echo "skipped: a network namespace needs root"
    exit 77
  fi
  exec unshare -n env SC_IN_NETNS=1 bash "${BASH_SOURCE[0]}" "$@"
fi
ip link set lo up
source "$(dirname "${BASH_SOURCE[0]}")/../net_hosts/hosts_lib.sh"
warning="LAN discovery isn't available on this network: no network interface can carry multicast DNS"

start a --net-any-interface
ok a setup_identity '{"password":null}' >/dev/null
status="$(ok a net_configure '{"settings":{"enabled":true,"port":0}}')"
expect "$(jq -r .state <<<"$status")" online "state with only loopback"
expect "$(jq -r .warning <<<"$status")" "$warning" "warning with only loopback"

stop a
start a --net-any-interface
wait_online a
expect "$(jq -r .warning <<<"$(ok a net_status '{}')")" "$warning" "warning after a start with networking on"

status="$(ok a net_configure '{"settings":{"enabled":true,"discovery":false,"port":0}}')"
expect "$(jq -r .state <<<"$status")" online "state with discovery off"
expect "$(jq -r .warning <<<"$status")" null "warning with discovery off"

ip link add lw0 type veth peer name lw1
ip addr add 10.32.0.1/24 dev lw0
ip link set lw1 up
ip link set lw0 up
status="$(ok a net_configure '{"settings":{"enabled":true,"discovery":true,"port":0}}')"
expect "$(jq -r .state <<<"$status")" online "state with a multicast interface"
expect "$(jq -r .warning <<<"$status")" null "warning with a multicast interface"
echo "LAN warning: all checks passed"
