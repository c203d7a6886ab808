// Pairing keys and proofs against values computed apart, nonces, typed codes, and sealed grants.
#include <gtest/gtest.h>

#include <numeric>

#include "core/app_error.hpp"
#include "core/hex.hpp"
#include "net/pairing/code.hpp"
#include "net/pairing/grant.hpp"
#include "net/pairing/keys.hpp"

using namespace spindlecrest;
using namespace spindlecrest::net;

namespace {

// Checks the parts of the pairing handshake without a network: keys made from a code and three
// 32-byte inputs, proofs for each role, the reading of nonces and typed codes, and sealed grants.
// Runs of counting bytes serve as inputs, so results repeat and can be compared with frozen
// values. Most refusals come from changing one input, role or character and expecting failure. The
// grant reader is tested on text that was sealed correctly, so the seal isn't what refuses it.
std::array<std::uint8_t, 32> counting(std::uint8_t from) {
  std::array<std::uint8_t, 32> out{};
  std::iota(out.begin(), out.end(), from);
  return out;
}

PairingKeys fixed_keys(std::string_view code = "7K4MQ2XD9WPA") {
  // The inputs are bytes 0 to 31, 32 to 63 and 64 to 95. No byte value occurs twice, so swapping
  // two inputs would change the key and miss the frozen vector.
  return pairing_code_key(code, counting(0), counting(32), counting(64));
}

std::string opened_error(const PairingKeys& keys, std::string_view sealed) {
  try {
    open_grant(keys, sealed);
  } catch (const AppError& e) {
    return e.display();
  }
  return "opened";
}

// The reader tests search this text for exact fragments, so a change of spacing or field order
// here must be made there too.
const std::string kGrantJson =
    R"({"userId":"01J0000000000000000000000A","displayName":"Ann","secret":")" + std::string(128, 'a') +
    R"(","signingKey":"s","encryptionKey":"e","personalTeamId":"P","teamKeys":[{"teamId":"P","keyVersion":1,)"
    R"("wrappedKey":"00ff","createdBy":"u","createdAt":5}],"teamOps":[]})";

}  // namespace

TEST(PairingKeys, FrozenVectors) {
  // Computed with Python's hmac module over the same inputs.
  auto keys = fixed_keys();
  EXPECT_EQ(to_hex(keys.code_key.span()), "899af4aaf1d96ca28dbe55fe227afddfa1a26ba5c8dd5802396089979c4b09d5");
  EXPECT_EQ(pairing_proof(keys, kInitiator), "247771254e5300dba4ee5efda504da5a020766f545a4d1dc19fc22c3f44d3b7f");
  EXPECT_EQ(pairing_proof(keys, kResponder), "9e680e2a2817fcab60cee0fba83352435fceec5626d4291e7ed45fd6efc2d521");
  EXPECT_EQ(to_hex(pairing_expand(keys, "grant").span()),
            "ba9c9237660e8af9f7e4478ec6202d77bc9e35c8ec0e8a0e62c260e91e8f229e");
}

TEST(PairingKeys, ParseNonce) {
  const std::string hex64 = to_hex(counting(1));
  // Capital hex digits are accepted, but the length must be 64: 62 and 66 characters fail, as does
  // a "g" in the last place.
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {{hex64, true},         {std::string(64, 'A'), true},       {hex64.substr(0, 62), false},
               {hex64 + "00", false}, {hex64.substr(0, 63) + "g", false}, {"", false}};
  for (const auto& c : cases) EXPECT_EQ(parse_nonce(c.text).has_value(), c.ok) << c.text;
  EXPECT_EQ(*parse_nonce(hex64), counting(1));
  auto a = new_nonce();
  EXPECT_EQ(a.hex, to_hex(a.bytes));
  EXPECT_NE(a.bytes, new_nonce().bytes);
}

TEST(PairingKeys, VerifyProof) {
  auto keys = fixed_keys();
  const std::string right = pairing_proof(keys, kInitiator);
  // Proofs are stricter than nonces: the same hex digits in capitals are refused.
  std::string upper = right;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // Same code, but the first input starts at 1 instead of 0, so a proof made for one binding must
  // fail under another.
  auto other_binding = pairing_code_key("7K4MQ2XD9WPA", counting(1), counting(32), counting(64));
  struct Case {
    const PairingKeys* keys;
    std::string_view role;
    std::string proof;
    bool ok;
  } cases[] = {
      {&keys, kInitiator, right, true},        {&keys, kResponder, right, false},
      {&keys, kInitiator, upper, false},       {&keys, kInitiator, right.substr(0, 63), false},
      {&keys, kInitiator, right + "0", false}, {&other_binding, kInitiator, right, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(verify_pairing_proof(*c.keys, c.role, c.proof), c.ok) << c.role << " " << c.proof;
  EXPECT_FALSE(verify_pairing_proof(fixed_keys("7K4MQ2XD9WPB"), kInitiator, right)) << "another code";
}

TEST(PairingCode, Normalize) {
  // Dashes, spaces and tabs are dropped and letters raised to capitals; i and l in either case
  // read as 1, and o as 0, so "iIlL-oO00-0000" gives four ones and eight zeros. Underscores, line
  // breaks, the letter U, non-ASCII bytes and any length other than 12 give nothing.
  struct Case {
    std::string typed;
    std::optional<std::string> read;
  } cases[] = {
      {"7K4M-Q2XD-9WPA", "7K4MQ2XD9WPA"},
      {"7k4m-q2xd-9wpa", "7K4MQ2XD9WPA"},
      {"  7K4M Q2XD\t9WPA  ", "7K4MQ2XD9WPA"},
      {"iIlL-oO00-0000",
       "11110000"
       "0000"},
      {"7K4M_Q2XD_9WPA", std::nullopt},
      {"7K4M\nQ2XD\n9WPA", std::nullopt},
      {"7K4M-Q2XD-9WP", std::nullopt},
      {"7K4M-Q2XD-9WPAB", std::nullopt},
      {"7K4M-Q2XD-9WPU", std::nullopt},
      {"7K4M-Q2XD-9WP\xC3\x89", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto read = normalize_pairing_code(c.typed);
    // An assertion, so that a mismatch ends the test before an empty expected value is read below.
    ASSERT_EQ(read.has_value(), c.read.has_value()) << c.typed;
    if (read) {
      EXPECT_EQ(read->str(), *c.read);
    }
  }
}

TEST(PairingGrant, SealedOpensOnlyWithItsHandshakeAndIntact) {
  auto keys = fixed_keys();
  const std::string sealed = seal_grant(keys, SecretString(kGrantJson));
  auto grant = open_grant(keys, sealed);
  EXPECT_EQ(grant.user_id, "01J0000000000000000000000A");
  EXPECT_EQ(grant.secret.str(), std::string(128, 'a'));
  ASSERT_EQ(grant.team_keys.size(), 1u);
  EXPECT_EQ(grant.team_keys[0].key_version, 1);
  EXPECT_EQ(grant.team_keys[0].created_at, 5);

  std::string upper = sealed;
  // Sealed text, unlike a proof, may arrive in capitals and still opens.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(opened_error(keys, upper), "opened");
  const std::string unreadable = "The other device sent an unreadable pairing grant";
  std::string altered = sealed;
  // Swaps in a different digit that is still valid hex, so the text decodes and the change has to
  // be caught by the integrity check. Cut, altered and foreign grants share one message, which
  // doesn't tell what went wrong.
  altered[10] = altered[10] == '0' ? '1' : '0';
  EXPECT_EQ(opened_error(keys, altered), unreadable);
  EXPECT_EQ(opened_error(keys, sealed.substr(1)), unreadable);
  EXPECT_EQ(opened_error(keys, sealed.substr(0, 30)), unreadable);
  // The code is the same, but the last input starts at 65 instead of 64: a grant belongs to one
  // handshake, not just to one code.
  auto other = pairing_code_key("7K4MQ2XD9WPA", counting(0), counting(32), counting(65));
  EXPECT_EQ(opened_error(other, sealed), unreadable);
}

TEST(PairingGrant, ReaderRules) {
  auto keys = fixed_keys();
  // Replaces the first match in a copy of the text and seals it again under the right keys, which
  // leaves the reader's own rules to decide.
  auto with = [&](std::string from, std::string to) {
    std::string text = kGrantJson;
    auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return seal_grant(keys, SecretString(text.replace(at, from.size(), to)));
  };
  // Unknown fields and trailing whitespace are allowed; a missing or repeated field, other
  // trailing text, and a number given as a string or fraction are not. 9223372036854775808 is one
  // more than a signed 64-bit integer can hold, so it must be refused and not wrapped.
  struct Case {
    std::string from, to;
    bool opens;
  } cases[] = {
      {R"("teamOps":[])", R"("teamOps":[],"extra":{"x":[1,2]})", true},
      {R"(,"teamOps":[])", "", false},
      {R"("keyVersion":1)", R"("keyVersion":"1")", false},
      {R"("keyVersion":1)", R"("keyVersion":1.5)", false},
      {R"("keyVersion":1)", R"("keyVersion":9223372036854775808)", false},
      {R"("displayName":"Ann")", R"("displayName":"Ann","displayName":"Bo")", false},
      {R"("teamOps":[])", R"("teamOps":[{"opId":"x"}])", false},
      {"}],\"teamOps\":[]}", "}],\"teamOps\":[]} x", false},
      {"}],\"teamOps\":[]}", "}],\"teamOps\":[]}  \n", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(opened_error(keys, with(c.from, c.to)) == "opened", c.opens) << c.to;
  }
}
