#include "credentials/private_key.hpp"

#include <sodium.h>

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "core/app_error.hpp"
#include "core/secret.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "crypto/crypto.hpp"
#include "crypto/ssh_wire.hpp"

namespace spindlecrest {

namespace {

constexpr std::string_view kNotAKey =
    "Not a recognized private key (expected a \"-----BEGIN \xE2\x80\xA6 PRIVATE KEY-----\" block)";
constexpr std::string_view kBeginLine = "-----BEGIN OPENSSH PRIVATE KEY-----";
constexpr std::string_view kEndLine = "-----END OPENSSH PRIVATE KEY-----";
constexpr std::string_view kMagic{"openssh-key-v1\0", 15};

using Bytes = std::span<const std::uint8_t>;

// A decoding failure; its text follows "Invalid OpenSSH private key: ".
using Bad = WireError;

std::string_view as_text(Bytes b) { return wire_text(b); }

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

std::string printable(Bytes b) {
  if (b.empty() || b.size() > 64) return {};
  for (auto c : b) {
    if (c < 0x21 || c > 0x7E) return {};
  }
  return std::string(as_text(b));
}

Bytes sized(WireReader& r, std::size_t size, const char* what) {
  Bytes b = r.string(what);
  if (b.size() != size) throw Bad{std::string("bad length of ") + what};
  return b;
}

void expect_curve(WireReader& r, std::string_view curve) {
  if (as_text(r.string("curve name")) != curve) throw Bad{"curve name does not match the key type"};
}

// Reads the fields of a key of `type` that follow its type name, in the public layout or the
// private one, and returns the public-key blob they describe.
std::vector<std::uint8_t> read_key_fields(WireReader& r, std::string_view type, bool with_private) {
  std::vector<std::uint8_t> pub;
  put_string(pub, type);
  if (type == "ssh-ed25519" || type == "sk-ssh-ed25519@openssh.com") {
    const bool sk = type != "ssh-ed25519";
    put_string(pub, sized(r, 32, "ed25519 public key"));
    if (sk) put_string(pub, r.string("application"));
    if (with_private && !sk) sized(r, 64, "ed25519 private key");
    if (with_private && sk) {
      r.u8("flags");
      r.string("key handle");
      r.string("reserved field");
    }
  } else if (type == "ssh-rsa") {
    if (with_private) {
      Bytes n = r.string("rsa modulus");
      Bytes e = r.string("rsa exponent");
      for (const char* what : {"rsa private exponent", "rsa iqmp", "rsa prime p", "rsa prime q"}) r.string(what);
      put_string(pub, e);
      put_string(pub, n);
    } else {
      put_string(pub, r.string("rsa exponent"));
      put_string(pub, r.string("rsa modulus"));
    }
  } else if (type == "ecdsa-sha2-nistp256" || type == "ecdsa-sha2-nistp384" || type == "ecdsa-sha2-nistp521" ||
             type == "sk-ecdsa-sha2-nistp256@openssh.com") {
    const bool sk = type.starts_with("sk-");
    const std::string_view curve = sk ? "nistp256" : type.substr(11);
    expect_curve(r, curve);
    put_string(pub, curve);
    put_string(pub, r.string("ecdsa point"));
    if (sk) put_string(pub, r.string("application"));
    if (with_private && !sk) r.string("ecdsa private scalar");
    if (with_private && sk) {
      r.u8("flags");
      r.string("key handle");
      r.string("reserved field");
    }
  } else if (type == "ssh-dss") {
    for (const char* what : {"dsa p", "dsa q", "dsa g", "dsa y"}) put_string(pub, r.string(what));
    if (with_private) r.string("dsa x");
  } else {
    auto name = printable(Bytes{reinterpret_cast<const std::uint8_t*>(type.data()), type.size()});
    throw Bad{name.empty() ? std::string("unsupported key type") : "unsupported key type " + name};
  }
  return pub;
}

struct Cipher {
  std::string_view name;
  std::size_t block;
  std::size_t auth;
};

constexpr std::array<Cipher, 11> kCiphers{{
    {"none", 8, 0},
    {"3des-cbc", 8, 0},
    {"aes128-cbc", 16, 0},
    {"aes192-cbc", 16, 0},
    {"aes256-cbc", 16, 0},
    {"aes128-ctr", 16, 0},
    {"aes192-ctr", 16, 0},
    {"aes256-ctr", 16, 0},
    {"aes128-gcm@openssh.com", 16, 16},
    {"aes256-gcm@openssh.com", 16, 16},
    {"chacha20-poly1305@openssh.com", 8, 16},
}};

const Cipher& find_cipher(Bytes name) {
  for (const auto& c : kCiphers) {
    if (c.name == as_text(name)) return c;
  }
  auto shown = printable(name);
  throw Bad{shown.empty() ? std::string("unknown cipher") : "unknown cipher " + shown};
}

// The base64 body between the begin and end lines of the armour; text before the begin line is skipped.
std::string_view armour_body(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t eol = text.find('\n', pos);
    if (eol == std::string_view::npos) eol = text.size();
    std::string_view line = trim(text.substr(pos, eol - pos));
    std::size_t next = eol == text.size() ? eol : eol + 1;
    if (line.starts_with("-----BEGIN")) {
      if (line != kBeginLine) throw Bad{"the begin line is not that of an OpenSSH private key"};
      std::string_view rest = text.substr(next);
      std::size_t end = rest.find(kEndLine);
      if (end == std::string_view::npos) throw Bad{"missing the end line"};
      return rest.substr(0, end);
    }
    pos = next;
  }
  throw Bad{"missing the begin line"};
}

SecretBytes decode_base64(std::string_view body) {
  SecretBytes out(body.size() / 4 * 3 + 3);
  const auto len = decode_base64_into(body, out.span(), " \t\r\n");
  if (!len) throw Bad{"the key body is not valid base64"};
  out.resize(*len);
  return out;
}

PrivateKeyInfo decode_openssh(std::string_view text) {
  SecretBytes blob = decode_base64(armour_body(text));
  WireReader r(blob.span());
  if (r.remaining() < kMagic.size() || as_text(r.bytes(kMagic.size(), "magic")) != kMagic) {
    throw Bad{"missing the openssh-key-v1 magic"};
  }
  const Cipher& cipher = find_cipher(r.string("cipher name"));
  Bytes kdf = r.string("kdf name");
  Bytes kdf_options = r.string("kdf options");
  const bool encrypted = cipher.name != "none";
  if (!encrypted) {
    if (as_text(kdf) != "none" || !kdf_options.empty()) throw Bad{"an unencrypted key must not name a kdf"};
  } else {
    if (as_text(kdf) != "bcrypt") throw Bad{"unknown kdf"};
    WireReader opts(kdf_options);
    opts.string("kdf salt");
    if (opts.u32("kdf rounds") == 0) throw Bad{"kdf rounds must not be zero"};
    if (opts.remaining() != 0) throw Bad{"trailing data in the kdf options"};
  }
  if (r.u32("key count") != 1) throw Bad{"exactly one key is supported"};

  Bytes public_blob = r.string("public key");
  WireReader pr(public_blob);
  Bytes type_bytes = pr.string("key type");
  const std::string_view type = as_text(type_bytes);
  read_key_fields(pr, type, false);
  if (pr.remaining() != 0) throw Bad{"trailing data in the public key"};

  Bytes private_part = r.string("private section");
  if (private_part.size() < cipher.block || private_part.size() % cipher.block != 0) {
    throw Bad{"the private section's length does not fit the cipher's block size"};
  }
  if (r.remaining() < cipher.auth) throw Bad{"truncated authentication tag"};
  if (r.remaining() != cipher.auth) throw Bad{"trailing data after the private section"};

  std::string comment;
  if (!encrypted) {
    WireReader s(private_part);
    if (s.u32("check bytes") != s.u32("check bytes")) throw Bad{"the check bytes do not match"};
    if (as_text(s.string("key type")) != type) throw Bad{"the private key's type does not match its public key"};
    auto derived = read_key_fields(s, type, true);
    if (Bytes(derived).size() != public_blob.size() ||
        !std::equal(derived.begin(), derived.end(), public_blob.begin())) {
      throw Bad{"the private key does not match its public key"};
    }
    Bytes c = s.string("comment");
    // The comment is only shown: bytes that are not UTF-8 are replaced, not refused.
    comment = lossy_utf8(as_text(c));
    const std::size_t pad = s.remaining();
    if (pad >= cipher.block) throw Bad{"bad padding"};
    Bytes padding = s.bytes(pad, "padding");
    for (std::size_t i = 0; i < pad; ++i) {
      if (padding[i] != static_cast<std::uint8_t>(i + 1)) throw Bad{"bad padding"};
    }
  }

  PrivateKeyInfo info;
  std::string line(type);
  line += ' ';
  line += to_base64(public_blob);
  if (!comment.empty()) {
    line += ' ';
    line += comment;
  }
  info.public_key = std::move(line);
  info.fingerprint = sha256_fingerprint_text(public_blob);
  info.encrypted = encrypted;
  return info;
}

}  // namespace

PrivateKeyInfo inspect_private_key(std::string_view text) {
  ensure_sodium();
  const std::string_view key = trim_unicode_space(text);
  if (key.find("PRIVATE KEY-----") == std::string_view::npos) throw AppError::validation(std::string(kNotAKey));
  if (key.find("BEGIN OPENSSH PRIVATE KEY") == std::string_view::npos) {
    PrivateKeyInfo pem;
    pem.encrypted = key.find("ENCRYPTED") != std::string_view::npos;
    return pem;
  }
  try {
    return decode_openssh(key);
  } catch (const Bad& bad) {
    throw AppError::validation("Invalid OpenSSH private key: " + bad.why);
  }
}

}  // namespace spindlecrest
