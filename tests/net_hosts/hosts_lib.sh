# Helpers of the test-host scripts: hosts over their own folders under $work, their commands
# over HTTP, and checks. The caller sets testhost and sources this file.
work="$(mktemp -d)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# start NAME [ARGS]: a host over $work/NAME; sets URL_NAME, TOKEN_NAME and PID_NAME.
start() {
  local name="$1" home="$work/$1"
  shift
  mkdir -p "$home/run"
  local out="$home/ready"
  : >"$out"
  HOME="$home" XDG_DATA_HOME="$home/data" XDG_STATE_HOME="$home/state" XDG_RUNTIME_DIR="$home/run" \
    DBUS_SESSION_BUS_ADDRESS= "${wrapped[$name]:-$testhost}" --port 0 "$@" >"$out" &
  local pid=$!
  pids+=("$pid")
  for _ in $(seq 1 300); do
    grep -q '^listening' "$out" && break
    kill -0 "$pid" 2>/dev/null || fail "host $name ended before it was ready"
    sleep 0.1
  done
  local line
  line="$(grep '^listening' "$out")" || fail "host $name did not start"
  printf -v "URL_$name" '%s' "$(echo "$line" | sed -E 's/^listening (\S+) token .*/\1/')"
  printf -v "TOKEN_$name" '%s' "$(echo "$line" | sed -E 's/.* token ([0-9a-f]+)$/\1/')"
  printf -v "PID_$name" '%s' "$pid"
}

# stop NAME: SIGTERM, which runs the exit routine.
stop() {
  local pid_var="PID_$1"
  kill -TERM "${!pid_var}"
  wait "${!pid_var}" 2>/dev/null || true
}

# in_namespaces NAME...: hosts NAME start and are called inside the network namespace "$(ns NAME)"
# (the caller defines ns).
declare -A wrapped=()
in_namespaces() {
  for n in "$@"; do
    wrapped[$n]="$work/host-$n"
    printf '#!/bin/sh\nexec ip netns exec %s %s "$@"\n' "$(ns "$n")" "$testhost" >"${wrapped[$n]}"
    chmod +x "${wrapped[$n]}"
  done
}

# call NAME COMMAND ARGS: prints the answer's body; the status is 0 only for a success. Calls to
# different hosts may run at the same time.
call() {
  local url_var="URL_$1" token_var="TOKEN_$1"
  local code inside=()
  [ -n "${wrapped[$1]:-}" ] && inside=(ip netns exec "$(ns "$1")")
  code="$("${inside[@]}" curl -sS -o "$work/answer-$1" -w '%{http_code}' --max-time 30 -H "Authorization: Bearer ${!token_var}" \
    --data-binary "$3" "${!url_var}invoke/$2")"
  cat "$work/answer-$1"
  [ "$code" = 200 ]
}

ok() { call "$@" || fail "$2 on $1: $(cat "$work/answer-$1")"; }
refused() { ! call "$@" >/dev/null || fail "$2 on $1 succeeded"; cat "$work/answer-$1"; }
expect() { [ "$1" = "$2" ] || fail "$3: expected [$2], got [$1]"; }

# wait_online NAME: until the host's start-up start has ended online.
wait_online() {
  for _ in $(seq 1 100); do
    [ "$(jq -r .state <<<"$(ok "$1" net_status '{}')")" = online ] && return 0
    sleep 0.1
  done
  fail "host $1 did not come online"
}

# pair_hosts SHOWS ENTERS: both set up without a master password and online; ENTERS pairs with
# SHOWS through its share address (SHOWS is given no address for ENTERS) and keeps no data of its own.
pair_hosts() {
  local n share code
  for n in "$1" "$2"; do
    ok "$n" setup_identity '{"password":null}' >/dev/null
    ok "$n" net_configure '{"settings":{"enabled":true,"port":0}}' >/dev/null
    wait_online "$n"
  done
  share="$(jq -r .shareAddress <<<"$(ok "$1" net_status '{}')")"
  ok "$2" add_peer "{\"address\":\"$share\"}" >/dev/null
  code="$(jq -r .code <<<"$(ok "$1" show_pairing_code '{}')")"
  ok "$2" pair_device "{\"nodeId\":\"${share%%@*}\",\"code\":\"$code\",\"keepData\":false,\"password\":null}" >/dev/null
  wait_online "$2"
}
