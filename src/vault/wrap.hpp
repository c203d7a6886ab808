// Workspace keys wrapped for one recipient: an ephemeral X25519 key, HKDF-SHA256 and
// ChaCha20-Poly1305 with a zero nonce, bound to a context text ("<team id>/<key version>").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/crypto.hpp"
#include "vault/identity.hpp"

namespace spindlecrest {

inline constexpr std::size_t kWrappedKeySize = 80;

// "<team id>/<version>", the version in decimal.
std::string key_context(std::string_view team_id, std::uint32_t key_version);

// The 80-byte wrapped key. Crypto "invalid recipient public key" for a low-order recipient key.
std::vector<std::uint8_t> wrap_key(const X25519PublicKey& recipient, const WorkspaceKey& key, std::string_view context);

// Opens a wrapped key with the identity's X25519 secret. Crypto errors: "wrapped key is too short",
// "invalid wrapped key", "could not unwrap the workspace key", "wrapped key has the wrong length".
WorkspaceKey unwrap_key(const Identity& identity, ByteView wrapped, std::string_view context);

// HKDF-SHA256: salt = ephemeral || recipient, ikm = shared, info = label, 0, context.
AeadKey derive_wrap_key(const SecretArray<32>& shared, const X25519PublicKey& ephemeral,
                        const X25519PublicKey& recipient, std::string_view context);

}  // namespace spindlecrest
