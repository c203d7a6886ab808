/*
 * Checks how host certificates and fingerprint texts are parsed and judged. Certificates come from
 * two sources: ssh-keygen runs in a temporary folder, which prove agreement with the real tool,
 * and a byte-by-byte builder for shapes that tool will not produce. Either way the blob goes
 * through parse_certificate, and the result is compared as a reason string, with "good" standing
 * for no problem. Times are passed in explicitly, so apart from the ssh-keygen validity windows
 * nothing depends on the clock.
 */
#include <gtest/gtest.h>

#include <openssl/sha.h>

#include "core/app_error.hpp"
#include "credentials/keygen.hpp"
#include "crypto/crypto.hpp"
#include "crypto/ssh_wire.hpp"
#include "ssh/certificate.hpp"
#include "ssh/key_text.hpp"

using namespace spindlecrest;

namespace {

using Blob = std::vector<std::uint8_t>;

std::string b64_of_sha512(const Blob& data) {
  std::array<std::uint8_t, 64> d{};
  SHA512(data.data(), data.size(), d.data());
  return to_base64(d, false);
}

// Certificates made by ssh-keygen in a scratch folder.
struct Keygen {
  sc_test::TempDir dir;
  Keygen() { sc_test::make_key(dir, "host", "ed25519", "", "host"); }

  // Creates the authority's key pair on first use and reads the same files afterwards, so a
  // fingerprint fetched after sign() still belongs to the key that signed.
  PublicKeyText authority(const std::string& type) {
    if (!std::filesystem::exists(dir / ("ca-" + type))) sc_test::make_key(dir, "ca-" + type, type, "", "ca");
    return parse_public_key_text(sc_test::read_text(dir / ("ca-" + type + ".pub")));
  }
  // The authority call comes first because -s needs its private key file on disk. Each run writes
  // to the same host-cert.pub, so a certificate must be parsed before the next call; the returned
  // value no longer depends on the file.
  Certificate sign(const std::string& ca_type, std::vector<std::string> extra) {
    authority(ca_type);
    std::vector<std::string> args{"-q", "-s", (dir / ("ca-" + ca_type)).string(), "-I", "id"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back((dir / "host.pub").string());
    sc_test::keygen(dir, args);
    auto text = parse_public_key_text(sc_test::read_text(dir / "host-cert.pub"));
    EXPECT_TRUE(text.is_certificate());
    auto cert = parse_certificate(text.blob);
    if (!cert) throw std::runtime_error("ssh-keygen's certificate did not parse");
    return *cert;
  }
};

std::string problem(const Certificate& c, const std::string& host, const std::vector<std::string>& fps,
                    std::uint64_t now) {
  return certificate_problem(c, host, fps, now).value_or("good");
}

// A certificate signed in-process by an Ed25519 authority, for what ssh-keygen will not make.
struct Builder {
  // Drawn once per Builder, so repeated build() calls share one authority and trusted() stays
  // right while the other fields are changed.
  Ed25519Seed ca = random_key<Ed25519Seed>();
  std::uint32_t type = kHostCertificate;
  std::vector<std::string> principals{"h"};
  std::uint64_t valid_after = 100, valid_before = 200;
  // Holds name and value strings already packed one after another; build() adds the single outer
  // length.
  Blob critical_options;

  Blob ca_blob() const {
    Blob b;
    put_string(b, "ssh-ed25519");
    put_string(b, ed25519_public_key(ca).span());
    return b;
  }
  Blob build() const {
    Blob b;
    put_string(b, "ssh-ed25519-cert-v01@openssh.com");
    put_string(b, "nonce-nonce-nonce-nonce-nonce-no");
    // Filler bytes are enough here, since the certified key signs nothing in these tests.
    Blob host_key(32, 7);
    put_string(b, host_key);
    put_u32(b, 0);
    put_u32(b, 1);  // serial
    put_u32(b, type);
    put_string(b, "key id");
    Blob packed;
    for (const auto& p : principals) put_string(packed, p);
    put_string(b, packed);
    // 64-bit times are written as two 32-bit halves, high half first: 100 becomes 0, then 100.
    put_u32(b, static_cast<std::uint32_t>(valid_after >> 32));
    put_u32(b, static_cast<std::uint32_t>(valid_after));
    put_u32(b, static_cast<std::uint32_t>(valid_before >> 32));
    put_u32(b, static_cast<std::uint32_t>(valid_before));
    put_string(b, critical_options);
    // The empty extensions and reserved fields must still be written, or the parser would read the
    // authority's key in their place.
    put_string(b, Blob{});
    put_string(b, Blob{});
    put_string(b, ca_blob());
    // The signature covers all bytes written so far, including the authority's key, so it has to
    // be made before the signature field itself is appended.
    auto sig = ed25519_sign(ca, b);
    Blob sig_blob;
    put_string(sig_blob, "ssh-ed25519");
    put_string(sig_blob, sig);
    put_string(b, sig_blob);
    return b;
  }
  std::vector<std::string> trusted() const { return {sha256_fingerprint_text(ca_blob())}; }
};

}  // namespace

TEST(ParseFingerprint, Table) {
  // Unpadded base64 turns 32 bytes into 43 characters and 64 bytes into 86. The substr(0, 42) +
  // "*" case therefore keeps the right length and fails only on its last character.
  const Blob d32(32, 0xab), d64(64, 0xcd);
  const std::string s32 = to_base64(d32, false), s64 = to_base64(d64, false);
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {"SHA256:" + s32, true},
      {"SHA512:" + s64, true},
      {"SHA256:" + to_base64(d32, true), false},  // padded
      {"sha256:" + s32, false},
      {"SHA256" + s32, false},
      {"SHA512:" + s32, false},
      {"SHA256:" + s64, false},
      {"SHA256:", false},
      {"SHA256:" + s32.substr(0, 42) + "*", false},
      {"MD5:" + s32, false},
      {"SHA256:" + s64 + s64, false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_fingerprint(c.text).has_value(), c.ok) << c.text;
  auto p = parse_fingerprint("SHA512:" + s64);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->hash, ParsedFingerprint::Hash::Sha512);
  EXPECT_EQ(p->digest, d64);
}

TEST(HostCertificate, MadeBySshKeygenWithEachAuthorityType) {
  Keygen k;
  for (std::string ca : {"ed25519", "ecdsa", "rsa"}) {
    for (std::vector<std::string> alg : {std::vector<std::string>{}, {"-t", "rsa-sha2-256"}, {"-t", "ssh-rsa"}}) {
      // The -t option picks an RSA signature algorithm, so only the rsa authority runs all three
      // variants; the other two run once each, five rounds in total.
      if (ca != "rsa" && !alg.empty()) continue;
      std::vector<std::string> args{"-h", "-n", "db-*,[h]:22", "-V", "-1h:+1h"};
      args.insert(args.end(), alg.begin(), alg.end());
      auto cert = k.sign(ca, args);
      // The unparsable "junk" entry must be passed over without hiding the valid one after it.
      const std::vector<std::string> trusted{"junk", k.authority(ca).fingerprint};
      const std::string what = ca + (alg.empty() ? "" : " " + alg[1]);
      EXPECT_EQ(signature_key_fingerprint(cert), k.authority(ca).fingerprint) << what;
      EXPECT_EQ(cert.principals, (std::vector<std::string>{"db-*", "[h]:22"})) << what;
      EXPECT_EQ(cert.key_blob, parse_public_key_text(sc_test::read_text(k.dir / "host.pub")).blob) << what;
      const auto now = cert.valid_after + 60;
      EXPECT_EQ(problem(cert, "db-7", trusted, now), "good") << what;
      // "db-*" matches db-7 as a pattern, but "[h]:22" does not cover the bare name "h".
      EXPECT_EQ(problem(cert, "h", trusted, now), R"(it is not valid for "h" (it lists db-*, [h]:22))") << what;
      EXPECT_EQ(problem(cert, "db-7", {"junk"}, now), "its signature is invalid") << what;
      // A SHA512 fingerprint of the very key that signed is still refused, so trusted entries have
      // to be in SHA256 form.
      const Blob ca_blob = k.authority(ca).blob;
      EXPECT_EQ(problem(cert, "db-7", {"SHA512:" + b64_of_sha512(ca_blob)}, now), "its signature is invalid") << what;
    }
  }
}

TEST(HostCertificate, ValidityWindowTypeAndPrincipals) {
  Keygen k;
  const auto ca = k.authority("ed25519").fingerprint;
  auto cert = k.sign("ed25519", {"-h", "-n", "web1", "-V", "-1h:+1h"});
  struct Case {
    std::uint64_t now;
    const char* result;
  } cases[] = {
      {cert.valid_after - 1, "it is not valid yet"},
      {cert.valid_after, "good"},
      {cert.valid_before - 1, "good"},
      {cert.valid_before, "it has expired"},
  };
  // The window includes valid_after and excludes valid_before. The upper-case host also shows that
  // principals match regardless of case.
  for (const auto& c : cases) EXPECT_EQ(problem(cert, "WEB1", {ca}, c.now), c.result) << c.now;

  auto user = k.sign("ed25519", {"-n", "web1"});
  EXPECT_EQ(problem(user, "web1", {ca}, user.valid_after + 1), "it is not a host certificate");
  // Without -n the principal list is empty, which must refuse the host rather than match any name.
  // Without -V there is no time limit, so the fixed time passes the window check.
  auto nobody = k.sign("ed25519", {"-h"});
  EXPECT_TRUE(nobody.principals.empty());
  EXPECT_EQ(problem(nobody, "web1", {ca}, 1'800'000'000), R"(it is not valid for "web1" (it lists ))");

  try {
    check_host_certificate(nobody, "web1", {ca}, 1'800'000'000);
    ADD_FAILURE() << "accepted";
  } catch (const AppError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::Ssh);
    EXPECT_EQ(e.display(),
              R"(The host certificate presented by web1 is invalid: it is not valid for "web1" (it lists ))");
  }
  EXPECT_NO_THROW(check_host_certificate(cert, "web1", {ca}, cert.valid_after));
}

TEST(HostCertificate, BuiltInProcess) {
  Builder b;
  auto good = parse_certificate(b.build());
  ASSERT_TRUE(good);
  EXPECT_EQ(problem(*good, "h", b.trusted(), 150), "good");

  b.critical_options.clear();
  put_string(b.critical_options, "force-command");
  put_string(b.critical_options, "x");
  auto critical = parse_certificate(b.build());
  ASSERT_TRUE(critical);
  EXPECT_EQ(problem(*critical, "h", b.trusted(), 150), "it has unsupported critical options");
  b.critical_options.clear();

  // The order of the reasons: type, window, signature, principals, options.
  b.type = kUserCertificate;
  b.principals = {"other"};
  // Type, time and principal are all wrong here, and only the type is reported. The next two lines
  // correct one fault at a time to reveal the next reason.
  EXPECT_EQ(problem(*parse_certificate(b.build()), "h", b.trusted(), 250), "it is not a host certificate");
  b.type = kHostCertificate;
  EXPECT_EQ(problem(*parse_certificate(b.build()), "h", {}, 250), "it has expired");
  EXPECT_EQ(problem(*parse_certificate(b.build()), "h", {}, 150), "its signature is invalid");
  b.principals = {"h"};

  Blob damaged = b.build();
  // The signature's 64 bytes end the blob, so this flips a signature bit and leaves all lengths
  // intact; the certificate still parses.
  damaged[damaged.size() - 5] ^= 0x01;
  auto bad_sig = parse_certificate(damaged);
  ASSERT_TRUE(bad_sig);
  EXPECT_EQ(problem(*bad_sig, "h", b.trusted(), 150), "its signature is invalid");
  Blob changed_body = b.build();
  // Two 36-byte strings come first, then a 4-byte length, so the key occupies bytes 76 to 107.
  changed_body[80] ^= 0x01;  // inside the certified key
  EXPECT_EQ(problem(*parse_certificate(changed_body), "h", b.trusted(), 150), "its signature is invalid");

  const Blob whole = b.build();
  // Every proper prefix, from empty to one byte short, must be rejected without reading past its
  // end.
  for (std::size_t n = 0; n < whole.size(); ++n) {
    EXPECT_FALSE(parse_certificate(std::span(whole).first(n))) << n;
  }
  Blob longer = whole;
  longer.push_back(0);
  EXPECT_FALSE(parse_certificate(longer));
  Blob plain;
  put_string(plain, "ssh-ed25519");
  put_string(plain, Blob(32, 1));
  EXPECT_FALSE(parse_certificate(plain));
}
