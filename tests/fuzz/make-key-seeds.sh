#!/usr/bin/env bash
# Writes the private-key seeds: keys made by ssh-keygen across types, sizes, ciphers, rounds and
# comments, as text (private_key_text) and as the decoded container (private_key_container).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
text="$here/corpus/private_key_text"
container="$here/corpus/private_key_container"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

key() {  # name, then ssh-keygen options
  local name="$1"
  shift
  ssh-keygen -q -f "$work/$name" "$@" >/dev/null
  cp "$work/$name" "$text/$name"
  sed '1d;$d' "$work/$name" | tr -d '\n' | base64 -d >"$container/$name"
}

key ed25519 -t ed25519 -N "" -C "alice@example"
key ed25519-no-comment -t ed25519 -N "" -C ""
key ed25519-latin1-comment -t ed25519 -N "" -C "$(printf 'caf\xe9 \xff')"
key ed25519-utf8-comment -t ed25519 -N "" -C "Zoë's laptop"
key ed25519-aes256-ctr -t ed25519 -N "pass phrase" -a 1 -Z aes256-ctr -C "ctr"
key ed25519-chacha -t ed25519 -N "pass phrase" -a 2 -Z chacha20-poly1305@openssh.com
key ed25519-gcm -t ed25519 -N "pass phrase" -a 1 -Z aes128-gcm@openssh.com
key rsa-1024 -t rsa -b 1024 -N "" -C "small"
key rsa-2048-aes128-cbc -t rsa -b 2048 -N "pass phrase" -a 3 -Z aes128-cbc
key ecdsa-256 -t ecdsa -b 256 -N ""
key ecdsa-384 -t ecdsa -b 384 -N "" -C "p384"
key ecdsa-521-aes192-ctr -t ecdsa -b 521 -N "pass phrase" -a 1 -Z aes192-ctr
key dsa -t dsa -N "" -C "old"
key rsa-1024-pem -t rsa -b 1024 -N "" -m PEM
rm "$container/rsa-1024-pem"

# Security-key keys need the device to be made, so these two are put together here: the
# container's fields with made-up key bytes. The fields are built as printf escapes (shell text
# cannot hold a NUL byte) and turned into bytes at the end.
u32() { printf '\\x%02x\\x%02x\\x%02x\\x%02x' $(($1 >> 24 & 255)) $(($1 >> 16 & 255)) $(($1 >> 8 & 255)) $(($1 & 255)); }
str() { u32 "${#1}"; printf '%s' "$1"; }
raw() { u32 "$2"; head -c "$2" /dev/zero | tr '\0' "$1"; }  # a string of $2 bytes $1
sk_key() {  # name, public fields, private-only fields
  local name="$1" public="$2" private="$3" blob priv pad
  blob="$(printf '%b' "$public" | base64 -w0)"
  priv="$(printf '%b' "$(u32 305419896)$(u32 305419896)$public$private$(str "security key")" | base64 -w0)"
  pad=$(( (8 - $(printf '%s' "$priv" | base64 -d | wc -c) % 8) % 8 ))
  {
    printf 'openssh-key-v1\0'
    printf '%b' "$(str none)$(str none)$(str "")$(u32 1)"
    printf '%b' "$(u32 $(printf '%s' "$blob" | base64 -d | wc -c))"
    printf '%s' "$blob" | base64 -d
    printf '%b' "$(u32 $(( $(printf '%s' "$priv" | base64 -d | wc -c) + pad )))"
    printf '%s' "$priv" | base64 -d
    printf '%b' "$(for i in $(seq 1 "$pad"); do printf '\\x%02x' "$i"; done)"
  } >"$container/$name"
  { echo "-----BEGIN OPENSSH PRIVATE KEY-----"; base64 -w70 "$container/$name"; echo "-----END OPENSSH PRIVATE KEY-----"; } >"$text/$name"
}
sk_key sk-ed25519 "$(str sk-ssh-ed25519@openssh.com)$(raw A 32)$(str ssh:)" "\\x01$(raw K 64)$(str "")"
# A point on the curve, from an ordinary P-256 key's public blob (its last 65 bytes).
point="$(ssh-keygen -y -f "$work/ecdsa-256" | cut -d' ' -f2 | base64 -d | tail -c 65 | od -An -v -tx1 | tr -d ' \n' | sed 's/../\\x&/g')"
sk_key sk-ecdsa "$(str sk-ecdsa-sha2-nistp256@openssh.com)$(str nistp256)$(u32 65)$point$(str ssh:)" "\\x05$(raw H 48)$(str "")"

# Public-key lines (public_key_line) and certificate blobs (host_certificate): ssh-keygen's own keys
# and certificates, host and user, of each algorithm.
lines="$here/corpus/public_key_line"
certs="$here/corpus/host_certificate"
mkdir -p "$lines" "$certs"
ssh-keygen -q -t ed25519 -N "" -C ca -f "$work/ca"
for k in ed25519 ecdsa-256 ecdsa-384 ecdsa-521-aes192-ctr rsa-1024; do
  ssh-keygen -y -P "pass phrase" -f "$work/$k" >"$work/$k.pub" 2>/dev/null || ssh-keygen -y -f "$work/$k" >"$work/$k.pub"
  cp "$work/$k.pub" "$lines/$k"
  ssh-keygen -q -s "$work/ca" -I "host-$k" -h -n "host.example,*.example.org" -V -5m:+1d "$work/$k.pub"
  cp "$work/$k-cert.pub" "$lines/$k-cert"
  cut -d' ' -f2 "$work/$k-cert.pub" | base64 -d >"$certs/host-$k"
  ssh-keygen -q -s "$work/ca" -I "user-$k" -n alice -O no-pty "$work/$k.pub"
  cut -d' ' -f2 "$work/$k-cert.pub" | base64 -d >"$certs/user-$k"
done
printf 'ssh-ed25519 AAAA not base64\n' >"$lines/bad-base64"
printf '@cert-authority *.example %s' "$(cat "$work/ca.pub")" >"$lines/authority-line"
