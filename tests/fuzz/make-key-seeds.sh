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
key rsa-1024-pem -t rsa -b 1024 -N "" -m PEM
rm "$container/rsa-1024-pem"
