// OpenSSH certificates: the fingerprint texts that name authorities, the bounded certificate
// reader and the host-certificate check.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace spindlecrest {

struct ParsedFingerprint {
  enum class Hash { Sha256, Sha512 } hash;
  std::vector<std::uint8_t> digest;  // 32 or 64 bytes
};
// "SHA256:" or "SHA512:" and unpadded base64 of a digest of that size; anything else is none.
std::optional<ParsedFingerprint> parse_fingerprint(std::string_view text);

inline constexpr std::uint32_t kUserCertificate = 1;
inline constexpr std::uint32_t kHostCertificate = 2;

struct Certificate {
  std::string key_type;                // "ssh-ed25519-cert-v01@openssh.com", ...
  std::vector<std::uint8_t> key_blob;  // the certified key as a plain key blob
  std::uint32_t type = 0;              // kUserCertificate or kHostCertificate
  std::vector<std::string> principals;
  std::uint64_t valid_after = 0;
  std::uint64_t valid_before = 0;
  bool has_critical_options = false;
  std::vector<std::uint8_t> signature_key;  // the authority's key blob
  std::vector<std::uint8_t> signature;
  std::vector<std::uint8_t> signed_body;  // every byte before the signature
};

// The ed25519, ecdsa (P-256/384/521) and rsa certificate forms; none when the blob is not one of
// them, is cut short or has bytes left over.
std::optional<Certificate> parse_certificate(std::span<const std::uint8_t> blob);

// "SHA256:..." of the authority key that signed the certificate.
std::string signature_key_fingerprint(const Certificate& cert);

// Why a certificate of a trusted authority is not good for `host` at `now` (Unix seconds), or none.
std::optional<std::string> certificate_problem(const Certificate& cert, std::string_view host,
                                               const std::vector<std::string>& authority_fingerprints,
                                               std::uint64_t now);

// Ssh "The host certificate presented by {host} is invalid: {problem}" unless it is good.
void check_host_certificate(const Certificate& cert, std::string_view host,
                            const std::vector<std::string>& authority_fingerprints, std::uint64_t now);

}  // namespace spindlecrest
