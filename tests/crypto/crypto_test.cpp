// Known answers for every primitive, and the strict refusals of the signature check.
#include <gtest/gtest.h>
#include <sodium.h>

#include <string>

#include "core/hex.hpp"
#include "crypto/crypto.hpp"

using namespace spindlecrest;

namespace {

std::vector<std::uint8_t> hx(std::string_view text) {
  auto v = from_hex(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v.value_or(std::vector<std::uint8_t>{});
}

template <class K>
K key_of(std::string_view text) {
  auto k = K::from(hx(text));
  EXPECT_TRUE(k.has_value());
  return *k;
}

struct Rfc8032Case {
  const char* seed;
  const char* pub;
  const char* msg;
  const char* sig;
};

// RFC 8032 section 7.1, tests 1 to 3.
const Rfc8032Case kEd25519Cases[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
};

// The group order L, little-endian.
const char* kOrderL = "edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010";

std::vector<std::uint8_t> add_le(std::vector<std::uint8_t> a, const std::vector<std::uint8_t>& b) {
  unsigned carry = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned s = a[i] + b[i] + carry;
    a[i] = static_cast<std::uint8_t>(s);
    carry = s >> 8;
  }
  return a;
}

}  // namespace

TEST(Ed25519, Rfc8032Vectors) {
  for (const auto& c : kEd25519Cases) {
    auto seed = key_of<Ed25519Seed>(c.seed);
    auto msg = hx(c.msg);
    EXPECT_EQ(to_hex(ed25519_public_key(seed).span()), c.pub);
    auto sig = ed25519_sign(seed, msg);
    EXPECT_EQ(to_hex(sig), c.sig);
    EXPECT_TRUE(verify_ed25519(hx(c.pub), msg, sig));
  }
}

TEST(Ed25519, StrictRefusals) {
  const auto& c = kEd25519Cases[1];
  auto pub = hx(c.pub);
  auto msg = hx(c.msg);
  auto sig = hx(c.sig);
  ASSERT_TRUE(verify_ed25519(pub, msg, sig));

  auto flipped = msg;
  flipped[0] ^= 0x01;
  EXPECT_FALSE(verify_ed25519(pub, flipped, sig)) << "changed message";

  // S + L is the same scalar in a non-canonical encoding.
  std::vector<std::uint8_t> s(sig.begin() + 32, sig.end());
  auto s_plus_l = add_le(s, hx(kOrderL));
  auto malleable = sig;
  std::copy(s_plus_l.begin(), s_plus_l.end(), malleable.begin() + 32);
  EXPECT_FALSE(verify_ed25519(pub, msg, malleable)) << "S + L";

  EXPECT_FALSE(verify_ed25519(std::vector<std::uint8_t>(pub.begin(), pub.end() - 1), msg, sig)) << "31-byte key";
  EXPECT_FALSE(verify_ed25519(pub, msg, std::vector<std::uint8_t>(sig.begin(), sig.end() - 1))) << "63-byte sig";
  EXPECT_FALSE(verify_ed25519(std::vector<std::uint8_t>(32, 0), msg, sig)) << "all-zero key (small order)";

  // R = the neutral point (small order) with a valid key.
  auto small_r = sig;
  std::fill(small_r.begin(), small_r.begin() + 32, 0);
  small_r[0] = 1;
  EXPECT_FALSE(verify_ed25519(pub, msg, small_r)) << "small-order R";

  // A = R = neutral point and S = 0 satisfy [S]B = R + [k]A for every message: only the
  // small-order rule refuses it.
  std::vector<std::uint8_t> neutral(32, 0);
  neutral[0] = 1;
  std::vector<std::uint8_t> forged(64, 0);
  forged[0] = 1;
  EXPECT_FALSE(verify_ed25519(neutral, msg, forged)) << "small-order key and R";
}

TEST(Aead, Rfc8439Vector) {
  // RFC 8439 section 2.8.2.
  auto key = hx("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  auto nonce_bytes = hx("070000004041424344454647");
  Nonce12 nonce{};
  std::copy(nonce_bytes.begin(), nonce_bytes.end(), nonce.begin());
  auto aad = hx("50515253c0c1c2c3c4c5c6c7");
  std::string plain =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would be it.";
  const std::string expected =
      "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b"
      "1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc"
      "3ff4def08e4b7a9de576d26586cec64b6116"
      "1ae10b594f09e26a7e902ecbd0600691";
  std::span<const std::uint8_t, 32> k(key.data(), 32);
  auto sealed = aead_encrypt(k, nonce, aad, bytes_of(plain));
  EXPECT_EQ(to_hex(sealed), expected);

  auto opened = aead_decrypt(k, nonce, aad, sealed);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->view(), plain);

  for (std::size_t bit : {0ul, 8 * sealed.size() - 1}) {
    auto bad = sealed;
    bad[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    EXPECT_FALSE(aead_decrypt(k, nonce, aad, bad));
  }
  auto other_aad = aad;
  other_aad[0] ^= 1;
  EXPECT_FALSE(aead_decrypt(k, nonce, other_aad, sealed));
  EXPECT_FALSE(aead_decrypt(k, nonce, aad, std::vector<std::uint8_t>(15, 0)));
}

TEST(Hkdf, Rfc5869Vectors) {
  struct Case {
    const char *ikm, *salt, *info, *okm;
  } cases[] = {
      {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "000102030405060708090a0b0c", "f0f1f2f3f4f5f6f7f8f9",
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "", "",
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> out(42);
    hkdf_sha256(hx(c.salt), hx(c.ikm), hx(c.info), out);
    EXPECT_EQ(to_hex(out), c.okm);
  }
}

TEST(Hkdf, ExpandOnlyRfc5869CaseOne) {
  std::vector<std::uint8_t> out(42);
  hkdf_sha256_expand(hx("077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5"), hx("f0f1f2f3f4f5f6f7f8f9"),
                     out);
  EXPECT_EQ(to_hex(out), "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
}

TEST(Hashes, KnownAnswers) {
  EXPECT_EQ(to_hex(sha256(bytes_of("abc"))), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(to_hex(sha384(bytes_of("abc"))),
            "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7");
  // RFC 7693 appendix A.
  EXPECT_EQ(
      to_hex(blake2b(bytes_of("abc"), 64)),
      "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d17d87c5392aab792dc252d5de4533cc9518d38aa8dbf1925ab92386edd4009923");
}

TEST(X25519, Rfc7748AndLowOrder) {
  // RFC 7748 section 6.1.
  auto alice = key_of<X25519Secret>("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  auto bob = key_of<X25519Secret>("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  EXPECT_EQ(to_hex(x25519_public_key(alice).span()),
            "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  auto shared = x25519_shared(alice, x25519_public_key(bob));
  ASSERT_TRUE(shared);
  EXPECT_EQ(to_hex(shared->span()), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  EXPECT_FALSE(x25519_shared(alice, X25519PublicKey{})) << "all-zero peer key";
}

TEST(Argon2id, MatchesLibsodiumForOneLaneAndSixteenByteSalt) {
  std::string password = "correct horse battery staple";
  std::array<std::uint8_t, 16> salt{};
  for (std::size_t i = 0; i < salt.size(); ++i) salt[i] = static_cast<std::uint8_t>(i * 7 + 1);
  std::array<std::uint8_t, 32> ours{}, theirs{};
  auto r = argon2id(bytes_of(password), salt, 1024, 3, 1, ours);
  ASSERT_TRUE(r.ok) << r.error;
  ASSERT_EQ(crypto_pwhash(theirs.data(), theirs.size(), password.data(), password.size(), salt.data(), 3, 1024 * 1024,
                          crypto_pwhash_ALG_ARGON2ID13),
            0);
  EXPECT_EQ(ours, theirs);

  // Other lane counts and salt lengths are accepted and change the result.
  std::array<std::uint8_t, 32> lanes{};
  ASSERT_TRUE(argon2id(bytes_of(password), salt, 1024, 3, 4, lanes).ok);
  EXPECT_NE(lanes, ours);
  std::array<std::uint8_t, 8> short_salt{};
  EXPECT_TRUE(argon2id(bytes_of(password), short_salt, 64, 1, 1, lanes).ok);

  // The library's own refusal comes back as text.
  std::array<std::uint8_t, 4> tiny_salt{};
  auto bad = argon2id(bytes_of(password), tiny_salt, 64, 1, 1, lanes);
  EXPECT_FALSE(bad.ok);
  EXPECT_FALSE(bad.error.empty());
}

TEST(Keys, DistinctTypesDoNotConvert) {
  static_assert(!std::is_convertible_v<X25519PublicKey, Ed25519PublicKey>);
  static_assert(!std::is_convertible_v<WorkspaceKey, X25519Secret>);
  static_assert(!std::is_convertible_v<X25519PublicKey, WorkspaceKey>);
  EXPECT_FALSE(WorkspaceKey::from(std::vector<std::uint8_t>(31)));
  EXPECT_TRUE(WorkspaceKey::from(std::vector<std::uint8_t>(32)));
}

// A byte outside the alphabet makes text no base64 wherever it stands ("=" only as padding).
TEST(Base64, EveryByteOutsideTheAlphabetIsRefused) {
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  EXPECT_EQ(from_base64("AAA/"), (std::vector<std::uint8_t>{0x00, 0x00, 0x3F}));
  EXPECT_EQ(from_base64("AA//AA=="), (std::vector<std::uint8_t>{0x00, 0x0F, 0xFF, 0x00}));
  for (int c = 0; c < 256; ++c) {
    if (c == '=' || alphabet.find(static_cast<char>(c)) != std::string::npos) continue;
    for (const std::size_t at : {0, 3, 5}) {
      std::string text = "AA//AA==";
      text[at] = static_cast<char>(c);
      EXPECT_FALSE(from_base64(text)) << "byte " << c << " at " << at;
    }
  }
}
