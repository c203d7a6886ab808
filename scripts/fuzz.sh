#!/usr/bin/env bash
# Builds the fuzz targets with clang and libFuzzer, runs every one for FUZZ_SECONDS (default 300)
# side by side, then measures the lines of each reader its corpus reaches.
# Prints per target: executions, executions per second, libFuzzer's coverage, line coverage and
# any crash with its reproducer; every target has its row, and each that failed (did not build,
# crashed, broke a property or ended without its figures) is named with its reason below. New inputs collect in build-fuzz/corpus/; the committed seeds
# in tests/fuzz/corpus/ are only read (fold finds in with -merge=1, as the README says).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
seconds="${FUZZ_SECONDS:-300}"
jobs="${JOBS:-$(nproc)}"
out="build-fuzz"
cov="build-fuzz-cov"
# Every target has its seed folder.
mapfile -t targets < <(find tests/fuzz/corpus -mindepth 1 -maxdepth 1 -type d -printf '%f\n' | sort)

# The reader sources whose lines each target is measured on.
sources() {
  case "$1" in
    private_key_text | private_key_container) echo src/credentials/private_key.cpp ;;
    json_reader) echo src/core/json.cpp ;;
    credential_secret) echo src/credentials/credential_secret.cpp ;;
    stored_forwards) echo src/forwards/forwards.cpp ;;
    identity_key_file) echo src/security/identity_key_file.cpp ;;
    connection_input) echo src/records/connection_input.cpp src/forwards/json_fields.cpp ;;
    pairing_grant) echo src/net/pairing/grant_reader.cpp ;;
    relay_messages | relay_record) echo src/p2p/relay/wire.cpp ;;
    relay_frames) echo src/p2p/relay/frames.cpp ;;
    mdns_message) echo src/p2p/mdns/dns_message.cpp src/p2p/mdns/records.cpp ;;
    peer_address) echo src/net/address/address.cpp ;;
    invite_link) echo src/membership/invite_link.cpp ;;
    sftp_replies) echo src/ssh/sftp/protocol.cpp ;;
    socks5_request) echo src/ssh/forward/socks5.cpp ;;
    public_key_line) echo src/ssh/key_text.cpp ;;
    host_certificate) echo src/ssh/certificate.cpp ;;
    ssh_config) echo src/import/ssh_config.cpp ;;
    mobaxterm) echo src/import/mobaxterm.cpp ;;
    export_file) echo src/import/export_file.cpp src/import/candidate.cpp ;;
    sync_messages) echo src/net/protocol/codec.cpp ;;
    device_cert) echo src/net/cert/verify.cpp ;;
    release_feed) echo src/updates/feed.cpp src/updates/semver.cpp src/updates/rfc3339.cpp ;;
    minisign_files) echo src/updates/minisign.cpp ;;
    membership_replay) echo src/oplog/access.cpp ;;
  esac
}
dict() {
  case "$1" in
    private_key_*) echo tests/fuzz/dict/private_key.dict ;;
    invite_link) echo tests/fuzz/dict/invite_link.dict ;;
    sftp_replies) echo tests/fuzz/dict/sftp.dict ;;
    mobaxterm) echo tests/fuzz/dict/mobaxterm.dict ;;
    minisign_files) echo tests/fuzz/dict/minisign.dict ;;
    *) echo tests/fuzz/dict/json.dict ;;
  esac
}

# A target that does not build is reported in the table; the others still build and run.
built=true
for kind in sanitize coverage; do
  dir="$out"
  [ "$kind" = coverage ] && dir="$cov"
  cmake -S . -B "$dir" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_BUILD_TYPE=Fuzz -DSC_FUZZ="$kind" >/dev/null
  cmake --build "$dir" -j "$jobs" --target fuzz_targets -- -k 0 2>&1 | tee "$dir/build.log" || built=false
done

rm -rf "$out/logs" "$out/crashes"
mkdir -p "$out/logs"
for t in "${targets[@]}"; do mkdir -p "$out/corpus/$t" "$out/crashes/$t"; done

echo "fuzz: ${#targets[@]} targets for ${seconds} s each, ${jobs} at a time"
running=0
for t in "${targets[@]}"; do
  [ -x "$out/tests/fuzz/fuzz_$t" ] || continue
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
  "$out/tests/fuzz/fuzz_$t" -max_total_time="$seconds" -print_final_stats=1 -dict="$(dict "$t")" \
    -artifact_prefix="$out/crashes/$t/" "$out/corpus/$t" "tests/fuzz/corpus/$t" >"$out/logs/$t.log" 2>&1 &
  running=$((running + 1))
done
wait || true

# Why a run failed, from its log: the property, the sanitizer's finding or libFuzzer's own report.
reason() {
  local line
  line="$(grep -m1 -E '^property failed at |runtime error: ' "$1" ||
    grep -m1 -E '^SUMMARY: |^==[0-9]+== ?ERROR: ' "$1" || tail -n 1 "$1" || true)"
  echo "${line:-an empty log}" | cut -c1-200
}

failures=()
printf '%-22s %12s %10s %8s %9s  %s\n' target executions "exec/s" "cov" "lines" "crash"
for t in "${targets[@]}"; do
  log="$out/logs/$t.log"
  if [ ! -x "$out/tests/fuzz/fuzz_$t" ]; then
    printf '%-22s %12s %10s %8s %9s  %s\n' "$t" - - - - "not built"
    failures+=("$t: not built, see $out/build.log")
    continue
  fi
  execs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)"
  time="$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$log" | tail -1)"
  edges="$( (grep -o 'cov: [0-9]*' "$log" || true) | tail -1 | cut -d' ' -f2)"
  rate=""
  [ -n "$execs" ] && [ -n "$time" ] && [ "$time" -gt 0 ] && rate=$((execs / time))

  # Line coverage of the reader from the whole corpus, seeds and finds.
  lines=""
  rm -f "$cov/$t.profraw"
  if [ -x "$cov/tests/fuzz/fuzz_$t" ]; then
    LLVM_PROFILE_FILE="$cov/$t.profraw" "$cov/tests/fuzz/fuzz_$t" -runs=0 "$out/corpus/$t" "tests/fuzz/corpus/$t" \
      >/dev/null 2>&1 || true
  fi
  if [ -f "$cov/$t.profraw" ] && llvm-profdata merge -sparse "$cov/$t.profraw" -o "$cov/$t.profdata"; then
    lines="$( (llvm-cov report "$cov/tests/fuzz/fuzz_$t" -instr-profile="$cov/$t.profdata" || true) |
      awk -v files="$(sources "$t")" 'BEGIN { n = split(files, f, " "); for (i = 1; i <= n; i++) want[f[i]] = 1 }
        ($1 in want) { total += $8; missed += $9 }
        END { if (total > 0) printf "%.1f%%", 100 * (total - missed) / total }')"
  fi

  # A target whose reader is not named above measures nothing.
  [ -n "$(sources "$t")" ] || failures+=("$t: its reader sources are missing from the sources() table")
  crash="none"
  found="$(ls -A "$out/crashes/$t")"
  if [ -n "$found" ] || [ -z "$execs" ]; then
    crash="$(find "$out/crashes/$t" -type f | sort | head -1)"
    [ -n "$crash" ] || crash="no figures"
    failures+=("$t: $(reason "$log")")
  fi
  printf '%-22s %12s %10s %8s %9s  %s\n' "$t" "${execs:-?}" "${rate:-?}" "${edges:-?}" "${lines:-?}" "$crash"
done
"$built" || echo "fuzz: some targets did not build; the build's output is in $out/build.log and $cov/build.log"
if [ "${#failures[@]}" -gt 0 ]; then
  printf 'fuzz: %s\n' "${failures[@]}"
  echo "fuzz: the logs are in $out/logs/; replay an input with $out/tests/fuzz/fuzz_TARGET FILE"
  exit 1
fi
"$built"
