// Wrapping workspace keys for a recipient.
#include <gtest/gtest.h>

#include "core/app_error.hpp"
#include "vault/wrap.hpp"

using namespace spindlecrest;

namespace {
// Gives back the text of the crypto error, or a marker that matches no expected message when f
// succeeds, so a missing refusal fails the comparison.
std::string crypto_text(const std::function<void()>& f) {
  try {
    f();
  } catch (const AppError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::Crypto);
    return e.text();
  }
  return "<no error>";
}
}  // namespace

TEST(Wrap, RoundTripAndFreshness) {
  auto alice = generate_identity("A", "DA");
  auto key = random_key<WorkspaceKey>();
  auto w1 = wrap_key(alice.encryption_key, key, key_context("T", 1));
  // Same recipient, key and context as the first wrap, so any difference comes from fresh
  // randomness.
  auto w2 = wrap_key(alice.encryption_key, key, key_context("T", 1));
  ASSERT_EQ(w1.size(), kWrappedKeySize);
  EXPECT_EQ(key_context("T", 1), "T/1");
  EXPECT_EQ(unwrap_key(alice, w1, "T/1"), key);
  EXPECT_EQ(unwrap_key(alice, w2, "T/1"), key);
  std::size_t same = 0;
  for (std::size_t i = 0; i < w1.size(); ++i) same += w1[i] == w2[i];
  // Two random bytes agree about once in 256, so a few chance matches are tolerated. A reused
  // ephemeral key would repeat 32 bytes by itself.
  EXPECT_LT(same, 8u) << "fresh ephemeral key for each wrap";
}

TEST(Wrap, WrongContextRecipientOrLengthFails) {
  auto alice = generate_identity("A", "DA");
  auto bob = generate_identity("B", "DB");
  auto w = wrap_key(alice.encryption_key, random_key<WorkspaceKey>(), "T/1");
  // The context holds workspace and key version, so a changed version and a changed workspace must
  // both fail.
  EXPECT_EQ(crypto_text([&] { unwrap_key(alice, w, "T/2"); }), "could not unwrap the workspace key");
  EXPECT_EQ(crypto_text([&] { unwrap_key(alice, w, "T2/1"); }), "could not unwrap the workspace key");
  EXPECT_EQ(crypto_text([&] { unwrap_key(bob, w, "T/1"); }), "could not unwrap the workspace key");
  // Anything under 32 bytes cannot hold the ephemeral key that comes first. Exactly 32, tried
  // next, passes the length check but has no ciphertext left and fails to unwrap.
  for (std::size_t n : {0, 1, 31}) {
    EXPECT_EQ(crypto_text([&] { unwrap_key(alice, std::vector<std::uint8_t>(w.begin(), w.begin() + n), "T/1"); }),
              "wrapped key is too short");
  }
  EXPECT_EQ(crypto_text([&] { unwrap_key(alice, std::vector<std::uint8_t>(w.begin(), w.begin() + 32), "T/1"); }),
            "could not unwrap the workspace key");
  EXPECT_EQ(crypto_text([&] { wrap_key(X25519PublicKey{}, random_key<WorkspaceKey>(), "T/1"); }),
            "invalid recipient public key");
  // An unusable ephemeral key gets its own message, apart from a failed decryption.
  auto zero_eph = w;
  std::fill(zero_eph.begin(), zero_eph.begin() + 32, 0);
  EXPECT_EQ(crypto_text([&] { unwrap_key(alice, zero_eph, "T/1"); }), "invalid wrapped key");
}

TEST(Wrap, EverySingleBitFlipFails) {
  auto alice = generate_identity("A", "DA");
  auto w = wrap_key(alice.encryption_key, random_key<WorkspaceKey>(), "T/1");
  for (std::size_t bit = 0; bit < 8 * w.size(); ++bit) {
    auto bad = w;
    // Bit 256, for example, is the lowest bit of byte 32, the first one after the ephemeral key.
    bad[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    auto text = crypto_text([&] { unwrap_key(alice, bad, "T/1"); });
    // A flip in the ephemeral key may be refused as a bad key or lead to a wrong secret, so either
    // message will do. X25519 ignores the top bit, bit 255, so that flip fails only if the key's
    // bytes themselves are bound into the wrap.
    if (bit < 256) {
      EXPECT_TRUE(text == "could not unwrap the workspace key" || text == "invalid wrapped key") << bit << text;
    } else {
      EXPECT_EQ(text, "could not unwrap the workspace key") << bit;
    }
  }
}

TEST(Identity, FromSecretSplitsSeedAndX25519) {
  auto a = generate_identity("U", "D");
  // Rebuilding from the secret must give both public keys again, so the secret carries the signing
  // seed as well as the encryption key.
  auto b = identity_from_secret("U", "D", a.secret());
  EXPECT_EQ(a.signing_key, b.signing_key);
  EXPECT_EQ(a.encryption_key, b.encryption_key);
  EXPECT_EQ(a.signing_key, ed25519_public_key(a.signing_seed));
  auto sig = a.sign(bytes_of("m"));
  EXPECT_TRUE(verify_ed25519(a.signing_key.span(), bytes_of("m"), sig));
  auto c = generate_identity("U", "D");
  // The same user and device names still give new secrets, so an identity cannot be recreated from
  // its names.
  EXPECT_NE(a.secret(), c.secret());
}
