// Reading a device certificate: its signed bytes and the rules it must meet. Nothing here
// touches the database, so the fuzz build takes it alone.
#include <algorithm>

#include "core/hex.hpp"
#include "crypto/crypto.hpp"
#include "net/cert/cert.hpp"

namespace spindlecrest::net {

namespace {

// Starts the signed bytes, so a signature made for another purpose with the same key can't pass as
// one for a certificate.
constexpr std::string_view kLabel = "spindlecrest/device-cert/v1";

bool is_id(std::string_view s) {
  return !s.empty() && s.size() <= 64 && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  });
}

// Unicode scalar values of well-formed UTF-8 (the JSON reader has checked it).
std::size_t scalar_count(std::string_view s) {
  return static_cast<std::size_t>(
      std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Sizes are compared first because std::equal with three iterators reads as many characters of b
// as a has.
bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

// Writes a four-byte length, highest byte first, then the text: "ab" becomes 0, 0, 0, 2, 'a', 'b'.
// Without lengths, "ab" then "c" would sign the same bytes as "a" then "bc".
void put_field(std::vector<std::uint8_t>& out, std::string_view field) {
  auto n = static_cast<std::uint32_t>(field.size());
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(n >> shift));
  out.insert(out.end(), field.begin(), field.end());
}

}  // namespace

// Signer and verifier both call this, so the field order is part of the format. The signature
// itself is left out, and the node id goes in as spelled in the certificate.
std::vector<std::uint8_t> cert_signing_bytes(const DeviceCert& cert) {
  std::vector<std::uint8_t> out(kLabel.begin(), kLabel.end());
  out.push_back(0);
  for (std::string_view field :
       {std::string_view(cert.user_id), std::string_view(cert.device_id), std::string_view(cert.display_name),
        std::string_view(cert.node_id), std::string_view(cert.signing_key), std::string_view(cert.encryption_key)})
    put_field(out, field);
  return out;
}

std::variant<VerifiedCert, std::string> verify_device_cert(const DeviceCert& cert, std::string_view expected_node_id) {
  if (!is_id(cert.user_id) || !is_id(cert.device_id)) return std::string("malformed device certificate");
  // Counts characters, not bytes: 64 two-byte letters take 128 bytes and still pass.
  std::size_t chars = scalar_count(cert.display_name);
  if (chars < 1 || chars > 64) return std::string("malformed display name");
  // Ties the certificate to the node on the connection; otherwise one copied from another device
  // would pass with its signature intact.
  if (!equal_ignoring_case(cert.node_id, expected_node_id))
    return std::string("the device certificate is for another node");
  auto signing = from_hex(cert.signing_key);
  auto encryption = from_hex(cert.encryption_key);
  // The signing key's size must be settled before the copy below, which writes into an array of
  // exactly 32 bytes.
  if (!signing || signing->size() != 32 || !encryption || encryption->size() != 32)
    return std::string("malformed public key");
  // A signature that isn't hex becomes an empty one, so it is judged by the signature check and
  // has no message of its own.
  auto signature = from_hex(cert.signature).value_or(std::vector<std::uint8_t>{});
  // Shows that the holder of the listed key signed these fields. Whether that key belongs to the
  // named user is for peer_trust to decide.
  if (!verify_ed25519(*signing, cert_signing_bytes(cert), signature))
    return std::string("the device certificate's signature is invalid");
  VerifiedCert verified{cert, {}};
  std::copy(signing->begin(), signing->end(), verified.signing_key.begin());
  return verified;
}

}  // namespace spindlecrest::net
