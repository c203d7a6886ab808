#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "core/app_error.hpp"
#include "core/hex.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/ulid.hpp"
#include "core/utf8.hpp"

using namespace spindlecrest;

TEST(AppError, DisplayTexts) {
  struct Case {
    AppError error;
    const char* display;
  } cases[] = {
      {AppError::db("disk I/O error"), "database error: disk I/O error"},
      {AppError::migrate("checksum mismatch"), "migration error: checksum mismatch"},
      {AppError::io("No such file"), "io error: No such file"},
      {AppError::validation("Give the team a name"), "Give the team a name"},
      {vault_locked(), "crypto error: the vault is locked"},
      {AppError::json("bad"), "serialization error: bad"},
      {AppError::not_found("workspace"), "workspace not found"},
      {AppError::ssh("Connection refused"), "Connection refused"},
      {AppError::net("peer unreachable"), "peer unreachable"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.display(), c.display);
  EXPECT_EQ(app_error_json(AppError::validation("Give the team a name")), "\"Give the team a name\"");
  EXPECT_EQ(AppError::not_found("user").debug(), "NotFound(\"user\")");
  EXPECT_EQ(AppError::wrap(ErrorKind::Crypto, "could not open key", AppError::io("gone")).display(),
            "crypto error: could not open key: io error: gone");
}

// A text holding a file name that is not UTF-8 still has its debug and JSON forms, with U+FFFD
// where the bad byte was: the start-up failure line and a command's rejection need them.
TEST(AppError, TextsThatAreNotUtf8GetReplacementCharacters) {
  const auto e = AppError::io("could not open /home/u/caf\xe9");
  EXPECT_EQ(e.debug(), "Io(\"could not open /home/u/caf\uFFFD\")");
  EXPECT_EQ(e.debug_pretty(), "Io(\n    \"could not open /home/u/caf\uFFFD\",\n)");
  EXPECT_EQ(app_error_json(e), "\"io error: could not open /home/u/caf\uFFFD\"");
}

TEST(Hex, RoundTripAndCase) {
  std::vector<std::uint8_t> bytes{0x00, 0xab, 0xff, 0x10};
  EXPECT_EQ(to_hex(bytes), "00abff10");
  EXPECT_EQ(*from_hex("00ABff10"), bytes);
  EXPECT_FALSE(from_hex("abc"));
  EXPECT_FALSE(from_hex("zz"));
  EXPECT_TRUE(from_hex("")->empty());
}

TEST(Ulid, FormatParseAndOrder) {
  auto a = new_ulid_string();
  auto b = new_ulid_string();
  ASSERT_EQ(a.size(), 26u);
  EXPECT_LT(a, b);
  EXPECT_TRUE(is_ulid(a));
  EXPECT_EQ(parse_ulid(a)->to_string(), a);
  EXPECT_EQ(parse_ulid("01arz3ndektsv4rrffq69g5fav")->to_string(), "01ARZ3NDEKTSV4RRFFQ69G5FAV");
  EXPECT_FALSE(is_ulid("01ARZ3NDEKTSV4RRFFQ69G5FA"));   // 25 characters
  EXPECT_FALSE(is_ulid("01ARZ3NDEKTSV4RRFFQ69G5FAU"));  // U is not in the alphabet
  EXPECT_FALSE(is_ulid("81ARZ3NDEKTSV4RRFFQ69G5FAV"));  // overflows 128 bits
  auto ms = parse_ulid(a)->timestamp_ms();
  EXPECT_GT(ms, 1'700'000'000'000u);
}

TEST(Json, BothReadersRefuseNestingDeeperThanTheLimit) {
  auto nested = [](std::size_t depth, const char* open, const char* close) {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) text += open;
    text += "1";
    for (std::size_t i = 0; i < depth; ++i) text += close;
    return text;
  };
  std::string mixed;
  for (int i = 0; i < 40; ++i) mixed += R"({"a":[)";
  mixed += "1";
  for (int i = 0; i < 40; ++i) mixed += "]}";
  for (auto* reader : {&parse_json, &parse_json_strict}) {
    EXPECT_EQ(reader(nested(kMaxJsonDepth, "[", "]")).dump(), nested(kMaxJsonDepth, "[", "]"));
    EXPECT_EQ(reader(nested(kMaxJsonDepth - 1, R"({"k":)", "}")).dump(), nested(kMaxJsonDepth - 1, R"({"k":)", "}"));
    for (const auto& deep : {nested(kMaxJsonDepth + 1, "[", "]"), nested(100000, "[", "]"),
                             nested(100000, R"({"k":)", "}"), nested(100000, "[", ""), mixed}) {
      try {
        reader(deep);
        ADD_FAILURE() << deep.substr(0, 20);
      } catch (const AppError& e) {
        EXPECT_EQ(e.display(), "serialization error: JSON nested deeper than 64 levels");
      }
    }
  }
}

TEST(Json, StrictReaderRefusesRepeatedKeys) {
  EXPECT_EQ(parse_json_strict(R"({"a":1,"b":{"a":2}})")["b"]["a"], 2);
  try {
    parse_json_strict(R"({"a":1,"a":2})");
    FAIL();
  } catch (const AppError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::Json);
    EXPECT_NE(e.display().find("duplicate key \"a\""), std::string::npos);
  }
  EXPECT_THROW(parse_json_strict(R"([{"x":1},{"x":2,"x":3}])"), AppError);
  EXPECT_THROW(parse_json_strict("{"), AppError);
  // Key order is kept.
  EXPECT_EQ(parse_json_strict(R"({"z":1,"a":2})").dump(), R"({"z":1,"a":2})");
}

TEST(Json, EmptyKeyRepeatedIsARepeatedKey) {
  EXPECT_EQ(parse_json(R"({"":1,"":2})").dump(), R"({"":2})");
  try {
    parse_json_strict(R"({"":1,"":2})");
    FAIL();
  } catch (const AppError& e) {
    EXPECT_EQ(e.display(), "serialization error: duplicate key \"\"");
  }
}

TEST(Json, BothReadersReadTheWholeInputPastANul) {
  using namespace std::string_literals;
  const std::string cases[] = {
      "{\"a\":1}\0{\"a\":2} garbage"s,
      "[{\"kind\":\"local\",\"bindPort\":1}]\0]]]]"s,
      "{\"a\":1}\0"s,
      "\0"s,
      "\"a\0b\""s,
      "[1,\0 2]"s,
  };
  for (auto* reader : {&parse_json, &parse_json_strict}) {
    for (const auto& text : cases) {
      try {
        reader(text);
        ADD_FAILURE() << "accepted " << text.size() << " bytes: " << text.c_str();
      } catch (const AppError& e) {
        EXPECT_EQ(e.kind(), ErrorKind::Json);
      }
    }
  }
}

TEST(Utf8, LossyDecodingReplacesEachIllFormedPart) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF"
       "b",
       "a" + r + "b"},
      {"\xE2\x82", r},  // a truncated sequence is one replacement
      {"\xE2\x82"
       "a",
       r + "a"},
      {"\xC0\xAF", r + r},                  // overlong lead bytes are never valid
      {"\xED\xA0\x80", r + r + r},          // a surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},  // past U+10FFFF
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(lossy_utf8(c.in), c.out) << c.in;
}

TEST(Text, UnicodeLowerCase) {
  EXPECT_EQ(unicode_lower("Web.EXAMPLE"), "web.example");
  EXPECT_EQ(unicode_lower("ÄRGER İ"), "ärger i\xCC\x87");
  EXPECT_EQ(unicode_lower_code_points("ÄB"), U"äb");
}

TEST(Log, SafeTextCannotForgeALineAndIsBounded) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"plain id", "plain id"},
      {"a\nb\r\tc", "a\\nb\\r\\tc"},
      {"x\x1b[31my\x7f", "x\\x1b[31my\\x7f"},
      {"bad \xff byte", "bad \xef\xbf\xbd byte"},
  };
  for (const auto& c : cases) EXPECT_EQ(spindlecrest::log::safe(c.in), c.out) << c.in;
  // The cut keeps whole code points and says that it cut.
  EXPECT_EQ(spindlecrest::log::safe(std::string(600, 'a')).size(), 512u + 3u);
  EXPECT_EQ(spindlecrest::log::safe("\xc3\xa9\xc3\xa9", 3), "\xc3\xa9...");
  EXPECT_EQ(spindlecrest::log::safe("\n\n", 3), "\\n...");
}
