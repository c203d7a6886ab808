/*
 * Pins down how port forwards are cleaned, refused and stored as JSON, together with the Unicode
 * white space helpers. Validation returns a cleaned copy or throws a Validation error, while
 * reading JSON throws Json errors and checks only the shape of a record. The tables fix exact
 * messages and their precedence, since one input can break several rules at once.
 */
#include <gtest/gtest.h>

#include "core/app_error.hpp"
#include "core/text.hpp"
#include "forwards/forwards.hpp"

using namespace spindlecrest;

namespace {

// The default destination, an empty host and port 0, equals what reading a record without those
// keys gives, so short calls can serve as expected values.
PortForward fwd(ForwardKind kind, std::string bind_host, std::uint16_t bind_port, std::string dest_host = "",
                std::uint16_t dest_port = 0) {
  return {kind, std::move(bind_host), bind_port, std::move(dest_host), dest_port};
}

// Returns the refusal's text, or an empty string when the forward is accepted. No expected message
// is empty, so an accepted input fails its case.
std::string validation_error(const PortForward& f) {
  try {
    validate_forward(f);
  } catch (const AppError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::Validation);
    return e.display();
  }
  return "";
}

constexpr ForwardKind L = ForwardKind::Local;
constexpr ForwardKind R = ForwardKind::Remote;
constexpr ForwardKind D = ForwardKind::Dynamic;

}  // namespace

TEST(UnicodeSpace, TrimsAndDetectsEveryListedCodePoint) {
  const char* spaces[] = {" ",      "\t",     "\n",     "\v",     "\f",     "\r",     "\u0085", "\u00A0", "\u1680",
                          "\u2000", "\u2005", "\u200A", "\u2028", "\u2029", "\u202F", "\u205F", "\u3000"};
  for (const char* s : spaces) {
    // The same space stands at both ends, twice at the back, and once in the middle. Trimming has
    // to remove whole runs at the edges and leave the inner one alone.
    std::string text = std::string(s) + "a" + s + "b" + s + s;
    EXPECT_EQ(trim_unicode_space(text), std::string("a") + s + "b") << text;
    EXPECT_TRUE(has_unicode_space(std::string("x") + s + "y")) << text;
  }
  // Near neighbours that are not white space: zero-width space, word joiner, BOM, U+180E.
  for (const char* s : {"\u200B", "\u2060", "\uFEFF", "\u180E", "\u00E9"}) {
    EXPECT_FALSE(has_unicode_space(s)) << s;
    EXPECT_EQ(trim_unicode_space(s), s);
  }
  EXPECT_EQ(trim_unicode_space("   "), "");
  EXPECT_EQ(trim_unicode_space(""), "");
  // A broken sequence at the edge is kept, not eaten.
  EXPECT_EQ(trim_unicode_space(" \xE3\x80"), "\xE3\x80");
}

TEST(ValidateForward, RefusalsInTheirOrder) {
  struct Case {
    PortForward in;
    std::string message;
  };
  // Rows with two faults fix the order: listening port, listening address, characters of the
  // destination host, then a missing destination. "bad host" with port 0 reports the port, and "a
  // b" with destination port 0 reports the host. Messages quote the cleaned host, so "  [a b]  "
  // appears as "a b". A blank host or "[]" cleans to nothing and counts as missing, not invalid.
  const Case cases[] = {
      {fwd(L, "bad host", 0, "db", 5432), "Port forwards need a listening port between 1 and 65535"},
      {fwd(L, "-oProxyCommand=x", 8080, "db", 5432),
       "Invalid listening address \"-oProxyCommand=x\" in a port forward"},
      {fwd(L, "", 8080, "  [a b]  ", 5432), "Invalid destination host \"a b\" in a port forward"},
      {fwd(L, "", 8080, "a b", 0), "Invalid destination host \"a b\" in a port forward"},
      {fwd(L, "h\u00F6st", 8080, "db", 1), "Invalid listening address \"h\u00F6st\" in a port forward"},
      {fwd(R, "", 8080, "db", 0), "Port forwards need a destination host and port"},
      {fwd(L, "", 8080, "   ", 5432), "Port forwards need a destination host and port"},
      {fwd(L, "", 8080, "[]", 5432), "Port forwards need a destination host and port"},
      {fwd(L, "", 8080, "db;rm", 5432), "Invalid destination host \"db;rm\" in a port forward"},
  };
  for (const auto& c : cases) EXPECT_EQ(validation_error(c.in), c.message) << c.message;
}

TEST(ValidateForward, CleansHostsAndClearsDynamicDestination) {
  struct Case {
    PortForward in;
    PortForward out;
  };
  // Outer space goes first, then brackets, even doubled or unbalanced ones: "[[fe80::1%3]]"
  // becomes "fe80::1%3" and "[::1" becomes "::1". A dynamic forward has no fixed destination, so
  // "not valid!" and 99 are cleared without being checked.
  const Case cases[] = {
      {fwd(L, "  [::1] ", 8080, "db-1.internal", 5432), fwd(L, "::1", 8080, "db-1.internal", 5432)},
      {fwd(L, "[[fe80::1%3]]", 8080, "[::1", 22), fwd(L, "fe80::1%3", 8080, "::1", 22)},
      {fwd(L, "*", 1, "a_b", 65535), fwd(L, "*", 1, "a_b", 65535)},
      {fwd(R, "", 9000, "localhost", 80), fwd(R, "", 9000, "localhost", 80)},
      {fwd(D, "", 1080, "not valid!", 99), fwd(D, "", 1080, "", 0)},
  };
  for (const auto& c : cases) EXPECT_EQ(validate_forward(c.in), c.out) << c.in.bind_host;
}

TEST(PortForwardJson, WritesAllKeysInOrder) {
  EXPECT_EQ(serialize_port_forward(fwd(L, "127.0.0.1", 8080, "db", 5432)),
            R"({"kind":"local","bindHost":"127.0.0.1","bindPort":8080,"destHost":"db","destPort":5432})");
  // The writer clears a dynamic forward's destination itself, so a value that never went through
  // validation leaves no leftovers in the stored text.
  EXPECT_EQ(serialize_port_forward(fwd(D, "", 1080, "leftover", 7)),
            R"({"kind":"dynamic","bindHost":"","bindPort":1080,"destHost":"","destPort":0})");
  EXPECT_EQ(serialize_port_forwards({}), "[]");
}

TEST(PortForwardJson, ReadsDefaultsAndIgnoresExtraKeys) {
  EXPECT_EQ(deserialize_port_forward(R"({"kind":"local","bindPort":8080})"), fwd(L, "", 8080));
  // Reading does not validate: this remote forward has no destination host, which validate_forward
  // would refuse, yet it loads.
  EXPECT_EQ(deserialize_port_forward(R"({"extra":[1,{"a":2}],"destPort":3,"kind":"remote","bindPort":1})"),
            fwd(R, "", 1, "", 3));
  auto list = deserialize_port_forwards(
      R"([{"kind":"dynamic","bindPort":1080},{"kind":"local","bindPort":1,"destHost":"x","destPort":2}])");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1], fwd(L, "", 1, "x", 2));
}

TEST(PortForwardJson, UnreadableRecords) {
  struct Case {
    const char* text;
    const char* fragment;
  };
  // Only absent keys get defaults; a null bindHost is an error. Kinds are case-sensitive, and a
  // port must be a whole JSON number that fits 16 bits, so 65536 fails by one and "80" fails as a
  // string.
  const Case cases[] = {
      {R"({"bindPort":8080})", "missing field `kind`"},
      {R"({})", "missing field `kind`"},  // kind is reported before bindPort
      {R"({"kind":"local"})", "missing field `bindPort`"},
      {R"({"kind":"Local","bindPort":1})", "unknown variant `Local`, expected one of `local`, `remote`, `dynamic`"},
      {R"({"kind":"local","bindPort":65536})", "u16"},
      {R"({"kind":"local","bindPort":-1})", "u16"},
      {R"({"kind":"local","bindPort":80.5})", "u16"},
      {R"({"kind":"local","bindPort":"80"})", "u16"},
      {R"({"kind":"local","bindPort":1,"destHost":5})", "destHost"},
      {R"({"kind":"local","bindPort":1,"bindHost":null})", "bindHost"},
      {R"({"kind":"local","kind":"remote","bindPort":1})", "duplicate key \"kind\""},
  };
  for (const auto& c : cases) {
    try {
      deserialize_port_forward(c.text);
      // Records the failure without leaving the test, so the remaining cases still run.
      ADD_FAILURE() << "accepted " << c.text;
    } catch (const AppError& e) {
      EXPECT_EQ(e.kind(), ErrorKind::Json) << c.text;
      EXPECT_NE(e.text().find(c.fragment), std::string::npos) << c.text << " -> " << e.text();
    }
  }
  // A duplicate key inside a stored array is an error too.
  EXPECT_THROW(deserialize_port_forwards(R"([{"kind":"local","bindPort":1,"bindPort":2}])"), AppError);
  EXPECT_THROW(deserialize_port_forwards(R"({})"), AppError);
}
