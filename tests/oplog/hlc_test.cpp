/*
 * Pins down the hybrid logical clock's text form, ordering and advance rules. A timestamp is
 * milliseconds, a counter and a node, and parse_hlc undoes what format_hlc writes. tick and
 * witness change the clock passed to them, so in their tests each expectation builds on the calls
 * before it.
 */
#include <gtest/gtest.h>

#include "core/app_error.hpp"
#include "oplog/hlc.hpp"

namespace spindlecrest::oplog {
namespace {

TEST(Hlc, ParsesTheTextForm) {
  Hlc h = parse_hlc("00000000000a-0001-D1");
  EXPECT_EQ(h.ms, 10u);
  EXPECT_EQ(h.counter, 1);
  EXPECT_EQ(h.node, "D1");
  EXPECT_EQ(parse_hlc("ffffffffffff-ffff-x").ms, kHlcMaxMs);
}

TEST(Hlc, RefusesMalformedText) {
  const std::string node65(65, 'a');
  const char* bad[] = {
      "00000000000A-0001-D1",   // upper-case ms digit
      "000000000000a-0001-D1",  // 13-digit ms
      "00000000000a-001-D1",    // 3-digit counter
      "00000000000a-000F-D1",   // upper-case counter digit
      "00000000000a-0001-",     // empty node
      "00000000000a-0001-D-1",  // node holding "-"
      "00000000000a-0001-D_1",  // node holding "_"
      "00000000000a-0001",      // one "-"
      "",
      "x",
  };
  for (const char* text : bad) {
    try {
      parse_hlc(text);
      ADD_FAILURE() << "parsed " << text;
    } catch (const AppError& e) {
      EXPECT_EQ(e.kind(), ErrorKind::Validation);
      EXPECT_EQ(e.display(), std::string("invalid HLC timestamp \"") + text + "\"");
    }
  }
  // The node limit is exact: 65 characters are refused, and substr(1) drops one to leave 64, which
  // parse.
  EXPECT_THROW(parse_hlc("00000000000a-0001-" + node65), AppError);
  EXPECT_NO_THROW(parse_hlc("00000000000a-0001-" + node65.substr(1)));
}

TEST(Hlc, FormatsWithFixedWidthsAndSortsAsText) {
  EXPECT_EQ(format_hlc({0, 0, "d"}), "000000000000-0000-d");
  EXPECT_EQ(format_hlc({1'700'000'000'000, 1, "D1"}), "018bcfe56800-0001-D1");
  EXPECT_EQ(format_hlc({5, 65535, "n"}), "000000000005-ffff-n");
  // The counter outranks the node, so a sorts before b although "Z" follows "A". As text, 0009
  // sorts before 000a, and only a tie falls through to the node.
  Hlc a{7, 9, "Z"}, b{7, 10, "A"}, c{7, 10, "B"};
  EXPECT_LT(a, b);
  EXPECT_LT(format_hlc(a), format_hlc(b));
  EXPECT_LT(b, c);
  EXPECT_LT(format_hlc(b), format_hlc(c));
  EXPECT_EQ(parse_hlc(format_hlc(c)), c);
}

TEST(Hlc, TickUnderAFrozenClock) {
  Hlc clock{0, 0, "D"};
  EXPECT_EQ(tick(clock, 1000), (Hlc{1000, 0, "D"}));
  // Wall clock stands still, then goes back: counters climb on the same ms.
  EXPECT_EQ(tick(clock, 1000).counter, 1);
  EXPECT_EQ(tick(clock, 999), (Hlc{1000, 2, "D"}));
  EXPECT_EQ(tick(clock, 0).counter, 3);
  // Jumps close to the counter's 16-bit limit. The next tick reaches 0xFFFF, and the one after
  // carries into ms 1001 with counter 0, since wrapping within ms 1000 would sort before stamps
  // already issued.
  clock.counter = 0xFFFE;
  EXPECT_EQ(tick(clock, 1000), (Hlc{1000, 0xFFFF, "D"}));
  EXPECT_EQ(tick(clock, 1000), (Hlc{1001, 0, "D"}));
  EXPECT_EQ(tick(clock, 1000), (Hlc{1001, 1, "D"}));
  // The wall clock moving on resets the counter; ms never passes 12 hex digits.
  EXPECT_EQ(tick(clock, 5000), (Hlc{5000, 0, "D"}));
  Hlc far{0, 3, "D"};
  EXPECT_EQ(tick(far, INT64_MAX), (Hlc{kHlcMaxMs, 0, "D"}));
}

TEST(Hlc, DriftLimitIsOneDay) {
  const std::int64_t now = 1'700'000'000'000;
  // The limit is inclusive and looks at milliseconds alone: a full counter at exactly one day
  // ahead passes, while one millisecond more throws.
  EXPECT_NO_THROW(check_drift({static_cast<std::uint64_t>(now + kHlcMaxDriftMs), 0xFFFF, "P"}, now));
  try {
    check_drift({static_cast<std::uint64_t>(now + kHlcMaxDriftMs + 1), 0, "P"}, now);
    ADD_FAILURE();
  } catch (const AppError& e) {
    EXPECT_EQ(e.display(), "timestamp 018bd50bc401-0000-P is more than a day ahead of this device's clock");
  }
}

TEST(Hlc, WitnessRaisesOnlyToLaterTimestamps) {
  Hlc clock{100, 5, "ME"};
  witness(clock, {99, 999, "OTHER"});
  EXPECT_EQ(clock, (Hlc{100, 5, "ME"}));
  // A tie on ms and counter changes nothing, even though "ZZZ" sorts after "ME".
  witness(clock, {100, 5, "ZZZ"});
  EXPECT_EQ(clock, (Hlc{100, 5, "ME"}));
  // A later stamp lends its ms and counter, but the clock keeps its own node.
  witness(clock, {100, 7, "OTHER"});
  EXPECT_EQ(clock, (Hlc{100, 7, "ME"}));
  witness(clock, {200, 0, "OTHER"});
  EXPECT_EQ(clock, (Hlc{200, 0, "ME"}));
  EXPECT_EQ(tick(clock, 150), (Hlc{200, 1, "ME"}));
}

}  // namespace
}  // namespace spindlecrest::oplog
