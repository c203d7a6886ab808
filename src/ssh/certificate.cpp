/*
 * Reads an OpenSSH certificate blob into a Certificate and decides whether it vouches for a host.
 * parse_certificate checks form alone: its result is unproven until certificate_problem has
 * matched the authority's key against the given fingerprints and verified the signature over
 * signed_body. Malformed input gives no value rather than an exception, and check_host_certificate
 * turns a problem into an AppError.
 */
#include "ssh/certificate.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/app_error.hpp"
#include "crypto/crypto.hpp"
#include "crypto/ssh_wire.hpp"
#include "ssh/host_patterns.hpp"
#include "ssh/signature.hpp"

namespace spindlecrest {

namespace {

using Bytes = std::span<const std::uint8_t>;

// Far above any certificate OpenSSH makes; the reader never looks past it.
constexpr std::size_t kMaxCertificate = 64 * 1024;
constexpr std::string_view kCertSuffix = "-cert-v01@openssh.com";

// Copies the key fields of a `plain_type` key from the certificate into a plain key blob.
bool read_key_fields(WireReader& r, std::string_view plain_type, std::vector<std::uint8_t>& out) {
  // The plain type name opens the blob, as in an ordinary public key blob, so the result has the
  // form of the same key without a certificate.
  put_string(out, plain_type);
  if (plain_type == "ssh-ed25519") {
    Bytes pk = r.string("ed25519 key");
    if (pk.size() != 32) return false;
    put_string(out, pk);
  } else if (plain_type == "ecdsa-sha2-nistp256" || plain_type == "ecdsa-sha2-nistp384" ||
             plain_type == "ecdsa-sha2-nistp521") {
    Bytes curve = r.string("curve");
    // Both names must agree: substr(11) drops "ecdsa-sha2-", so "ecdsa-sha2-nistp256" demands the
    // curve "nistp256".
    if (wire_text(curve) != plain_type.substr(11)) return false;
    put_string(out, curve);
    put_string(out, r.string("ecdsa point"));
  } else if (plain_type == "ssh-rsa") {
    put_string(out, r.string("rsa exponent"));
    put_string(out, r.string("rsa modulus"));
  } else {
    return false;
  }
  return true;
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& s : items) {
    if (!out.empty()) out += ", ";
    out += s;
  }
  return out;
}

}  // namespace

std::optional<ParsedFingerprint> parse_fingerprint(std::string_view text) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view name = text.substr(0, colon);
  const std::string_view data = text.substr(colon + 1);
  ParsedFingerprint out;
  std::size_t size = 0;
  if (name == "SHA256") {
    out.hash = ParsedFingerprint::Hash::Sha256;
    size = 32;
  } else if (name == "SHA512") {
    out.hash = ParsedFingerprint::Hash::Sha512;
    size = 64;
  } else {
    return std::nullopt;
  }
  if (data.size() > 88) return std::nullopt;  // more than 64 bytes' worth
  auto digest = from_base64(data, false);
  // The length must fit the named hash, so a SHA-512 digest behind "SHA256:" is refused.
  if (!digest || digest->size() != size) return std::nullopt;
  out.digest = std::move(*digest);
  return out;
}

std::optional<Certificate> parse_certificate(Bytes blob) {
  if (blob.size() > kMaxCertificate) return std::nullopt;
  try {
    WireReader r(blob);
    Certificate c;
    c.key_type = std::string(wire_text(r.string("certificate type")));
    if (!c.key_type.ends_with(kCertSuffix)) return std::nullopt;
    const std::string plain_type = c.key_type.substr(0, c.key_type.size() - kCertSuffix.size());
    // Fields are read in their wire order; those without a use here are still read, to move the
    // reader past them.
    r.string("nonce");
    if (!read_key_fields(r, plain_type, c.key_blob)) return std::nullopt;
    r.u64("serial");
    c.type = r.u32("type");
    r.string("key id");
    WireReader principals(r.string("principals"));
    while (principals.remaining() > 0) c.principals.emplace_back(wire_text(principals.string("principal")));
    c.valid_after = r.u64("valid after");
    c.valid_before = r.u64("valid before");
    c.has_critical_options = !r.string("critical options").empty();
    r.string("extensions");
    r.string("reserved");
    const Bytes signature_key = r.string("signature key");
    c.signature_key.assign(signature_key.begin(), signature_key.end());
    // Taken before the signature is read, when the position is the end of the signed part.
    c.signed_body.assign(blob.begin(), blob.begin() + static_cast<std::ptrdiff_t>(r.position()));
    const Bytes signature = r.string("signature");
    c.signature.assign(signature.begin(), signature.end());
    if (r.remaining() != 0) return std::nullopt;
    return c;
  } catch (const WireError&) {
    // A field running past the end throws WireError, so a cut-off blob ends here.
    return std::nullopt;
  }
}

std::string signature_key_fingerprint(const Certificate& cert) { return sha256_fingerprint_text(cert.signature_key); }

std::optional<std::string> certificate_problem(const Certificate& cert, std::string_view host,
                                               const std::vector<std::string>& authority_fingerprints,
                                               std::uint64_t now) {
  if (cert.type != kHostCertificate) return "it is not a host certificate";
  // The window includes valid_after and excludes valid_before: with 100 and 200, times 100 to 199
  // pass and 200 has expired.
  if (now < cert.valid_after) return "it is not valid yet";
  if (now >= cert.valid_before) return "it has expired";

  const auto digest = sha256(cert.signature_key);
  // The signing key counts when its SHA-256 digest equals a listed one. SHA512 texts and
  // unreadable ones never match, and an empty list matches nothing.
  const bool trusted = std::any_of(authority_fingerprints.begin(), authority_fingerprints.end(), [&](const auto& fp) {
    auto parsed = parse_fingerprint(fp);
    return parsed && parsed->hash == ParsedFingerprint::Hash::Sha256 &&
           std::equal(parsed->digest.begin(), parsed->digest.end(), digest.begin(), digest.end());
  });
  // An unknown authority and a bad signature give the same text. The key is matched first because
  // anyone can sign a certificate with a key of their own.
  if (!trusted || !verify_ssh_signature(cert.signature_key, cert.signature, cert.signed_body) ||
      !(cert.valid_after <= now && now < cert.valid_before)) {
    return "its signature is invalid";
  }

  // A certificate without principals lists no host and is refused.
  const bool listed = std::any_of(cert.principals.begin(), cert.principals.end(),
                                  [&](const std::string& p) { return host_patterns_match(p, host, 0); });
  if (!listed) return fmt::format("it is not valid for \"{}\" (it lists {})", host, joined(cert.principals));
  // A critical option has to be understood to be honoured; none is here, so having one refuses the
  // certificate.
  if (cert.has_critical_options) return "it has unsupported critical options";
  return std::nullopt;
}

void check_host_certificate(const Certificate& cert, std::string_view host,
                            const std::vector<std::string>& authority_fingerprints, std::uint64_t now) {
  if (auto problem = certificate_problem(cert, host, authority_fingerprints, now)) {
    throw AppError::ssh(fmt::format("The host certificate presented by {} is invalid: {}", host, *problem));
  }
}

}  // namespace spindlecrest
