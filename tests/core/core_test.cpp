/*
 * Checks the core helpers by calling them and comparing exact results: error texts, hex, ULIDs,
 * JSON reading, UTF-8 repair, lower-casing and log text. The tests share no state and can run in
 * any order; many walk a table of inputs and expected outputs. The JSON tests often pass
 * parse_json and parse_json_strict through one loop as function pointers, so both readers must
 * keep the same signature and the same depth limit. The two part ways on a repeated key: the first
 * keeps the last value, the second throws. Refusals arrive as AppError, whose kind or text is then
 * compared.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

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

// The kind decides what display() adds: database, migration, io, crypto and serialization errors
// get a prefix, not_found gets a suffix, and validation, ssh and net texts stand as given. A
// changed prefix breaks these exact comparisons.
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
  // Wrapping joins the context and the inner error's display text, so the inner prefix stays:
  // Crypto gives "crypto error: ", then the context, then "io error: gone".
  EXPECT_EQ(AppError::wrap(ErrorKind::Crypto, "could not open key", AppError::io("gone")).display(),
            "crypto error: could not open key: io error: gone");
}

// A text holding a file name that is not UTF-8 still has its debug and JSON forms, with U+FFFD
// where the bad byte was: the start-up failure line and a command's rejection need them.
TEST(AppError, TextsThatAreNotUtf8GetReplacementCharacters) {
  // The byte 0xE9 opens a three-byte UTF-8 sequence, but the text ends there, so the unfinished
  // sequence becomes one U+FFFD in each of the forms below.
  const auto e = AppError::io("could not open /home/u/caf\xe9");
  EXPECT_EQ(e.debug(), "Io(\"could not open /home/u/caf\uFFFD\")");
  EXPECT_EQ(e.debug_pretty(), "Io(\n    \"could not open /home/u/caf\uFFFD\",\n)");
  EXPECT_EQ(app_error_json(e), "\"io error: could not open /home/u/caf\uFFFD\"");
}

TEST(Hex, RoundTripAndCase) {
  std::vector<std::uint8_t> bytes{0x00, 0xab, 0xff, 0x10};
  EXPECT_EQ(to_hex(bytes), "00abff10");
  EXPECT_EQ(*from_hex("00ABff10"), bytes);
  // An odd number of digits and a character outside the hex alphabet both give no value, while the
  // empty text below is valid and gives an empty vector.
  EXPECT_FALSE(from_hex("abc"));
  EXPECT_FALSE(from_hex("zz"));
  EXPECT_TRUE(from_hex("")->empty());
}

TEST(Ulid, FormatParseAndOrder) {
  auto a = new_ulid_string();
  auto b = new_ulid_string();
  ASSERT_EQ(a.size(), 26u);
  // Both are usually made within the same millisecond, so the order cannot rest on the timestamp
  // alone. Comparing the strings works because the ULID alphabet is in ascending ASCII order.
  EXPECT_LT(a, b);
  EXPECT_TRUE(is_ulid(a));
  EXPECT_EQ(parse_ulid(a)->to_string(), a);
  EXPECT_EQ(parse_ulid("01arz3ndektsv4rrffq69g5fav")->to_string(), "01ARZ3NDEKTSV4RRFFQ69G5FAV");
  EXPECT_FALSE(is_ulid("01ARZ3NDEKTSV4RRFFQ69G5FA"));   // 25 characters
  EXPECT_FALSE(is_ulid("01ARZ3NDEKTSV4RRFFQ69G5FAU"));  // U is not in the alphabet
  // 26 characters of 5 bits hold 130 bits, two more than a ULID has, so the first character can be
  // at most 7.
  EXPECT_FALSE(is_ulid("81ARZ3NDEKTSV4RRFFQ69G5FAV"));  // overflows 128 bits
  auto ms = parse_ulid(a)->timestamp_ms();
  // This bound lies in November 2023 when counted in milliseconds; a timestamp in seconds would be
  // about a thousand times too small and fail.
  EXPECT_GT(ms, 1'700'000'000'000u);
}

TEST(Json, BothReadersRefuseNestingDeeperThanTheLimit) {
  // Puts `depth` openings before a single 1 and as many closings after it. With an empty `close`
  // the text is unterminated, and the readers must still report the depth rather than the missing
  // end.
  auto nested = [](std::size_t depth, const char* open, const char* close) {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) text += open;
    text += "1";
    for (std::size_t i = 0; i < depth; ++i) text += close;
    return text;
  };
  // 40 objects and 40 arrays in turn make 80 levels. Neither kind passes 64 alone, so this is
  // refused only if both count towards one depth.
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
  // The inner "a" belongs to another object, so it is no repeat: keys are compared within one
  // object only.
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
  // An empty key is a real key: a reader that used the empty string to mean "no key yet" would
  // miss this repeat.
  EXPECT_EQ(parse_json(R"({"":1,"":2})").dump(), R"({"":2})");
  try {
    parse_json_strict(R"({"":1,"":2})");
    FAIL();
  } catch (const AppError& e) {
    EXPECT_EQ(e.display(), "serialization error: duplicate key \"\"");
  }
}

// Inputs of 2 MiB of every shape a peer or a file can send: each reader reads them whole. A
// reader that scans earlier keys for each new one would take most of an hour on the many-key object.
TEST(Json, BothReadersReadLargeInputsOfEveryShape) {
  constexpr std::size_t kSize = 2 * 1024 * 1024;
  // Adds members until the text reaches kSize and leaves their number in `count`, so the last key
  // is k followed by count - 1. The comma goes before each member but the first, which lets dump()
  // match the text exactly.
  auto object_of_keys = [&](std::size_t& count) {
    std::string text = "{";
    for (count = 0; text.size() < kSize; ++count) text += fmt::format("{}\"k{}\":{}", count ? "," : "", count, count);
    return text + "}";
  };
  std::size_t keys = 0;
  const std::string many_keys = object_of_keys(keys);
  std::string numbers = "[";
  // Each element is one digit and a comma, and the last comma is then overwritten by the bracket.
  // The text is therefore 1 + 2n bytes long, from which the length check below gets n.
  for (std::size_t i = 0; numbers.size() < kSize; ++i) numbers += std::to_string(i % 10) + ",";
  numbers.back() = ']';
  std::string escaped = "\"";
  // One round is 11 bytes of JSON and decodes to 5: the letter, a newline, two bytes for U+00E9
  // and a quote. The size check below takes off the outer quotes and scales by 5/11.
  for (std::size_t i = 0; escaped.size() < kSize; ++i) escaped += "a\\n\\u00e9\\\"";
  escaped += "\"";
  std::string records = "[";
  for (std::size_t i = 0; records.size() < kSize; ++i) records += fmt::format(R"({{"id":{},"tags":["x","y"]}},)", i);
  records.back() = ']';
  const std::string fraction = "0." + std::string(kSize, '1');

  for (auto* reader : {&parse_json, &parse_json_strict}) {
    const Json object = reader(many_keys);
    EXPECT_EQ(object.size(), keys);
    EXPECT_EQ(object.begin().key(), "k0");
    EXPECT_EQ(object.at(fmt::format("k{}", keys - 1)), keys - 1);
    EXPECT_EQ(object.dump(), many_keys) << "members in the order read";

    const Json array = reader(numbers);
    EXPECT_EQ(array.size(), (numbers.size() - 1) / 2);
    EXPECT_EQ(array.back(), (array.size() - 1) % 10);

    const Json text = reader(escaped);
    EXPECT_EQ(text.get<std::string>().size(), (escaped.size() - 2) / 11 * 5);
    EXPECT_EQ(text.get<std::string>().substr(0, 5), "a\n\xC3\xA9\"");

    const Json list = reader(records);
    EXPECT_EQ(list.back().at("id"), list.size() - 1);
    EXPECT_EQ(list.back().at("tags"), Json::parse(R"(["x","y"])"));

    // A decimal fraction of endless ones is 1/9, so the long tail of digits must be read without
    // overflow or loss of precision.
    EXPECT_NEAR(reader(fraction).get<double>(), 1.0 / 9, 1e-15);
    try {
      // An integer this long is far beyond the range of a double, so it must be refused, and the
      // message must not carry the 2 MiB along.
      reader(std::string(kSize, '7'));
      ADD_FAILURE() << "read an integer of 2 MiB digits";
    } catch (const AppError& e) {
      EXPECT_NE(e.text().find("number overflow"), std::string::npos) << e.text().substr(0, 200);
      EXPECT_LE(e.text().size(), 520u) << "the refusal quotes a bounded part of the input";
    }
  }
}

// Objects below and above the size where keys are found through a hash: a repeated first, middle
// or last key is found in each; the lenient reader keeps the first place and the last value.
TEST(Json, RepeatedKeysAreFoundInObjectsOfAnySize) {
  for (std::size_t size : {1u, 2u, 15u, 16u, 17u, 18u, 100u, 5000u}) {
    // For small sizes these positions coincide: size 1 tries position 0 three times, size 2 tries
    // 0, 1 and 1.
    for (std::size_t repeated : {std::size_t{0}, size / 2, size - 1}) {
      std::string text = "{";
      for (std::size_t i = 0; i < size; ++i) text += fmt::format("\"key {}\":{},", i, i);
      // The repeat carries a string where the first had a number, so the lenient result shows
      // which of the two values was kept.
      text += fmt::format("\"key {}\":\"again\"}}", repeated);
      try {
        parse_json_strict(text);
        ADD_FAILURE() << size << " " << repeated;
      } catch (const AppError& e) {
        EXPECT_EQ(e.text(), fmt::format("duplicate key \"key {}\"", repeated));
      }
      const Json lenient = parse_json(text);
      EXPECT_EQ(lenient.size(), size);
      EXPECT_EQ(std::next(lenient.begin(), static_cast<std::ptrdiff_t>(repeated)).key(),
                fmt::format("key {}", repeated));
      EXPECT_EQ(lenient.at(fmt::format("key {}", repeated)), "again");
      // No key or value holds a comma, so the last comma is the one before the repeat; cutting
      // there and closing the brace gives the same object without it.
      EXPECT_EQ(parse_json_strict(text.substr(0, text.rfind(',')) + "}").size(), size) << "no repeat, no refusal";
    }
  }
  // A repeated key inside an object that is itself a repeated member's value.
  EXPECT_EQ(parse_json(R"({"a":{"x":1,"x":2},"b":0,"a":{"y":3}})").dump(), R"({"a":{"y":3},"b":0})");
  EXPECT_THROW(parse_json_strict(R"([{"x":1},{"y":1},{"x":2,"y":3,"x":4}])"), AppError);
  // Sibling objects with the same keys, small and large, are no repeat.
  std::string wide = "{";
  for (int i = 0; i < 40; ++i) wide += fmt::format("{}\"k{}\":{}", i ? "," : "", i, i);
  wide += "}";
  EXPECT_EQ(parse_json_strict("[" + wide + "," + wide + R"(,{"x":1},{"x":2}])").size(), 4u);
}

// The bounds one kind of message adds: the limit itself reads, one more is refused as it is met.
TEST(Json, BoundedReaderRefusesWhatItsMessageCannotHold) {
  const JsonLimits limits{.max_depth = 3, .max_members = 4, .max_elements = 5};
  // Empty containers count too: `[[],[],[],[],[],{}]` has six elements, and the fourth, empty
  // object in `{"a":{"b":{"c":{}}}}` is one level too many for a depth of 3.
  struct Case {
    std::string text;
    const char* error;  // empty: reads
  } cases[] = {
      {R"({"a":1,"b":2,"c":3,"d":[1,2,3,4,5]})", ""},
      {R"({"a":1,"b":2,"c":3,"d":4,"e":5})", "an object with more than 4 members"},
      {R"([1,2,3,4,5,6])", "an array with more than 5 elements"},
      {R"([[],[],[],[],[],{}])", "an array with more than 5 elements"},
      {R"([[[1]]])", ""},
      {R"([[[[1]]]])", "JSON nested deeper than 3 levels"},
      {R"({"a":{"b":{"c":{}}}})", "JSON nested deeper than 3 levels"},
      {R"({"a":1,"a":2})", "duplicate key \"a\""},
      {R"({"a":1,"b":2,"c":3,"d":4,)" + std::string(1 << 20, ' ') + R"("e":[]})", "an object with more than 4 members"},
  };
  for (const auto& c : cases) {
    try {
      parse_json_within(c.text, limits);
      // Reached when the text was read, so a case that should have been refused fails here by its
      // non-empty `error`. The catch covers the reverse, comparing the thrown text with an empty
      // one.
      EXPECT_STREQ(c.error, "") << c.text.substr(0, 60);
    } catch (const AppError& e) {
      EXPECT_EQ(e.text(), c.error) << c.text.substr(0, 60);
    }
  }
  EXPECT_EQ(parse_json_within(R"({"z":1,"a":2})", JsonLimits{}).dump(), R"({"z":1,"a":2})");
}

// The size of a text written as a JSON string, escapes of every kind included, is what dump() writes.
TEST(Json, StringSizeIsTheSizeDumpWrites) {
  std::string every_byte;
  for (int c = 1; c < 0x80; ++c) every_byte += static_cast<char>(c);
  for (const std::string& text : {std::string(), std::string("plain"), every_byte, std::string("\"\\\"\\"),
                                  std::string("caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x94\x91"), std::string(1000, '\n'),
                                  std::string("\x01\x1f\x7f")}) {
    // The size includes the two quotes: the empty text counts 2, and 1000 newlines, each written
    // as a backslash and an n, count 2002.
    EXPECT_EQ(json_string_size(text), Json(text).dump().size()) << text;
  }
}

TEST(Json, BothReadersReadTheWholeInputPastANul) {
  using namespace std::string_literals;
  // The s suffix keeps the bytes after the NUL; a plain literal would end the string there, and
  // the first case would be a valid object.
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
  // Literals are split after some escapes because a hex escape takes in every hex digit that
  // follows, such as the b after \xFF.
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
  // The limit counts the written bytes, not those read: two newlines are 2 bytes but 4 once
  // escaped. The second escape would pass 3, so it is dropped whole.
  EXPECT_EQ(spindlecrest::log::safe("\n\n", 3), "\\n...");
}
