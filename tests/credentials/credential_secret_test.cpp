/*
 * Checks the conversion between a credential's secret fields and their JSON text in both
 * directions. What the writer produces is compared byte for byte with the JSON library's output,
 * then read back and compared field by field. The reader is also given valid text in a looser
 * style and malformed text, which has to raise an AppError that doesn't repeat the secret. Small
 * helpers build secrets from optional strings and turn them back, so that an absent field and an
 * empty one stay distinct in the comparisons.
 */
#include <gtest/gtest.h>

#include "core/app_error.hpp"
#include "credentials/credential_secret.hpp"

using namespace spindlecrest;
using namespace std::string_literals;

namespace {

CredentialSecret make(std::optional<std::string> pw, std::optional<std::string> key, std::optional<std::string> pass) {
  CredentialSecret s;
  if (pw) s.password = SecretString(*pw);
  if (key) s.private_key = SecretString(*key);
  if (pass) s.passphrase = SecretString(*pass);
  return s;
}

// The string is copied out before the temporary that owns the view is destroyed at the end of the
// statement.
std::string written(const CredentialSecret& s) { return std::string(write_credential_secret(s).view()); }

std::optional<std::string> value(const std::optional<SecretString>& v) {
  return v ? std::optional<std::string>(v->str()) : std::nullopt;
}

TEST(CredentialSecret, WritesCompactJsonInKeyOrderLikeTheJsonLibrary) {
  // The s suffix takes the length from the literal, so the text runs on past the embedded \0. The
  // sample mixes quotes, a backslash, control characters and multi-byte UTF-8.
  const std::string tricky = "q\"b\\s/n\nt\tc\x01\x1f e\xC3\xA9 \xF0\x9F\x98\x80 \0\x7f"s;
  struct Case {
    CredentialSecret secret;
    Json expected;
  } cases[] = {
      {make(std::nullopt, std::nullopt, std::nullopt), Json::object()},
      {make("hunter2", std::nullopt, std::nullopt), Json{{"password", "hunter2"}}},
      {make(std::nullopt, "-----BEGIN X-----\nabc\n", std::nullopt), Json{{"privateKey", "-----BEGIN X-----\nabc\n"}}},
      {make(std::nullopt, "k\n", ""), Json{{"privateKey", "k\n"}, {"passphrase", ""}}},
      {make(tricky, tricky, tricky), Json{{"password", tricky}, {"privateKey", tricky}, {"passphrase", tricky}}},
  };
  for (const auto& c : cases) {
    const auto text = written(c.secret);
    // The order counts: privateKey comes before passphrase, which is not alphabetical, so sorted
    // keys would fail here.
    EXPECT_EQ(text, c.expected.dump());
    const auto back = read_credential_secret(text);
    EXPECT_EQ(value(back.password), value(c.secret.password));
    EXPECT_EQ(value(back.private_key), value(c.secret.private_key));
    EXPECT_EQ(value(back.passphrase), value(c.secret.passphrase));
    // The direct conversion to Json has to agree with the hand-checked text as well.
    EXPECT_EQ(Json(back), c.expected);
  }
}

TEST(CredentialSecret, ReadsWhatAnyJsonWriterMayProduce) {
  const auto s = read_credential_secret(
      " {\n \"extra\": {\"a\": [1, -2.5e3, true, false, null, {\"b\": \"\\\"\"}]},\n"
      "  \"passphrase\" : null, \"n\": 0,\n"
      "  \"password\": \"\\u00e9\\ud83d\\ude00\\/\\b\\f\\r\\t\" } ");
  EXPECT_EQ(value(s.password), "\xC3\xA9\xF0\x9F\x98\x80/\b\f\r\t");
  EXPECT_FALSE(s.private_key);
  EXPECT_FALSE(s.passphrase);
  EXPECT_TRUE(read_credential_secret("{}").empty());
}

TEST(CredentialSecret, MalformedOrRepeatedKeysFailWithoutQuotingTheSecret) {
  // Besides broken syntax and wrong types, these repeat unknown keys, since a key's name could
  // itself be the secret. Nearly all texts hold "hunter2", which the loop looks for in the error.
  const char* cases[] = {
      R"({"password":"hunter2","password":"hunter2"})",
      R"({"x":1,"password":"hunter2","x":2})",
      R"({"hunter2":1,"hunter2":2})",
      R"({"password":"a","hunter2":1,"hunter2":"b"})",
      R"({"password":42})",
      R"({"password":["hunter2"]})",
      R"({"password":"hunter2")",
      R"({"password":"hunter2"} x)",
      R"({"password":"hunter2\q"})",
      R"({"password":"\ud83dhunter2"})",
      "{\"password\":\"hunter2\xC3\"}",
      "{\"password\":\"hun\nter2\"}",
      R"(["hunter2"])",
      R"({"a":01,"password":"hunter2"})",
      "",
  };
  for (const char* text : cases) {
    try {
      read_credential_secret(text);
      ADD_FAILURE() << "accepted " << text;
    } catch (const AppError& e) {
      EXPECT_EQ(e.kind(), ErrorKind::Json) << text;
      EXPECT_EQ(e.display().find("hunter2"), std::string::npos) << e.display();
    }
  }
  // 200 arrays are opened and none closed; such deep nesting must end in an ordinary error.
  std::string deep(200, '[');
  EXPECT_THROW(read_credential_secret("{\"x\":" + deep), AppError);
}

TEST(CredentialSecret, RepeatedKeyIsNamedOnlyWhenKnown) {
  // Only a key the format knows is quoted in the message; others get a neutral wording.
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"passphrase":"a","passphrase":"b"})",
       "serialization error: credential secret: duplicate key \"passphrase\""},
      {R"({"s3cret":1,"s3cret":2})", "serialization error: credential secret: a repeated field"},
      {R"({"":1,"":2})", "serialization error: credential secret: a repeated field"},
  };
  for (const auto& c : cases) {
    try {
      read_credential_secret(c.text);
      ADD_FAILURE() << "accepted " << c.text;
    } catch (const AppError& e) {
      EXPECT_EQ(e.display(), c.error);
    }
  }
}

TEST(CredentialSecret, InvalidUtf8IsNotWritten) {
  // The byte FF can't occur in UTF-8, so the writer throws instead of storing text that couldn't
  // be read back.
  EXPECT_THROW(write_credential_secret(make(std::string("a\xFF"), std::nullopt, std::nullopt)), AppError);
}

}  // namespace
