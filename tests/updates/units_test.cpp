/*
 * Pins down the pure parsing and formatting steps of the updater, with no network or database.
 * Versions, timestamps and the stored last-check value are read by strict parsers that return an
 * empty optional for bad text. Feed addresses and release descriptions throw AppError instead, and
 * an empty optional from parse_release means that nothing is offered for this platform. The same
 * instant, 1714566600000 ms, appears in the timestamp table and in the release test, because a
 * release's pub_date ends up as those milliseconds.
 */
#include <gtest/gtest.h>

#include <limits>

#include "core/app_error.hpp"
#include "updates/feed.hpp"
#include "updates/rfc3339.hpp"
#include "updates/semver.hpp"
#include "updates/updates.hpp"

using namespace spindlecrest;
using namespace spindlecrest::updates;

TEST(SemVer, ParsesOnlyWellFormedVersions) {
  auto v = parse_semver("1.2.3-beta.1+build.007");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->major, 1u);
  EXPECT_EQ(v->patch, 3u);
  EXPECT_EQ(v->pre, (std::vector<std::string>{"beta", "1"}));
  // Build identifiers stay as text and may have leading zeros, so "007" survives. A numeric
  // pre-release identifier may not, which is why 1.2.3-01 is in the list below.
  EXPECT_EQ(v->build, (std::vector<std::string>{"build", "007"}));
  // The last entry has 20 digits and exceeds even an unsigned 64-bit number, so overflow has to be
  // refused rather than wrapped.
  for (const char* bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.02.3", "v1.2.3", "1.2.3-", "1.2.3-01", "1.2.3-a..b",
                          "1.2.3+", "1.2.3+a_b", " 1.2.3", "1.2.3 ", "1.2.-3", "99999999999999999999.0.0"}) {
    EXPECT_FALSE(parse_semver(bad)) << bad;
  }
}

// This is a test for difference, not for order: 1.0.9 counts as another version for a running
// 1.1.0, and so does a change in build metadata alone, which semver precedence would ignore.
TEST(SemVer, AnyDifferenceIsAnotherVersion) {
  struct Case {
    const char* running;
    const char* offered;
    bool other;
  } cases[] = {
      {"1.1.0", "1.1.0", false},
      {"1.1.0-beta.1", "1.1.0-beta.1", false},
      {"1.1.0", "1.1.0+build.2", true},  // build metadata only
      {"1.1.0+a", "1.1.0+b", true},
      {"1.1.0", "1.0.9", true},  // lower
      {"1.1.0", "1.2.0", true},
      {"1.1.0", "1.1.0-rc.1", true},  // pre-release
      {"1.1.0-beta.1", "1.1.0-beta.2", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.running) + " -> " + c.offered);
    EXPECT_EQ(is_other_version(*parse_semver(c.running), *parse_semver(c.offered)), c.other);
  }
}

// An offset is subtracted to reach UTC: 14:30 at +02:00 and 07:00 at -05:30 are both 12:30Z.
// Fractions are cut to whole milliseconds and then added to the second, also before 1970:
// 23:59:59.9999 on the last day of 1969 is -1000 + 999 = -1.
TEST(Rfc3339, ReadsOffsetsFractionsAndDatesBefore1970) {
  struct Case {
    const char* text;
    // Empty means refused. Zero cannot serve for that, since it is the valid reading of the epoch
    // itself.
    std::optional<std::int64_t> ms;
  } cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"2024-05-01T12:30:00Z", 1714566600000},
      {"2024-05-01T14:30:00+02:00", 1714566600000},
      {"2024-05-01T07:00:00-05:30", 1714566600000},
      {"2024-05-01t12:30:00z", 1714566600000},
      {"2024-05-01T12:30:00.25Z", 1714566600250},
      {"2024-05-01T12:30:00.123999Z", 1714566600123},  // truncated, not rounded
      {"2024-02-29T00:00:00Z", 1709164800000},
      {"1969-12-31T23:59:59Z", -1000},
      {"1969-12-31T23:59:59.5Z", -500},
      {"1969-12-31T23:59:59.9999Z", -1},
      {"1900-01-01T00:00:00Z", -2208988800000},
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"2024-05-01T24:00:00Z", std::nullopt},
      {"2024-05-01T12:30:60Z", std::nullopt},
      {"2024-05-01T12:30:00", std::nullopt},  // no offset
      {"2024-05-01 12:30:00Z", std::nullopt},
      {"2024-05-01T12:30:00.Z", std::nullopt},
      {"2024-05-01T12:30:00+0200", std::nullopt},
      {"2024-05-01T12:30:00Z ", std::nullopt},
      {"2024-13-01T12:30:00Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_rfc3339_ms(c.text), c.ms);
  }
}

// The whole text must be one decimal number with an optional sign, so blanks on either side and
// exponents are refused. Both ends of the 64-bit range are read exactly, and one past the maximum
// is refused instead of being clamped.
TEST(LastCheck, ParsesSignedDecimalOnly) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> value;
  } cases[] = {
      {"1700000000000", 1700000000000},
      {"+5", 5},
      {"-5", -5},
      {"0", 0},
      {"abc", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"1e3", std::nullopt},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_last_check(c.text), c.value);
  }
}

// The target is filled in as "linux" without being passed, while the channel has no placeholder
// and is added as a query parameter.
TEST(FeedAddress, FillsTheTemplateAndAddsTheChannel) {
  EXPECT_EQ(
      feed_address("https://u.example/updates/{{target}}/{{arch}}/{{current_version}}", "x86_64", "1.1.0", "beta"),
      "https://u.example/updates/linux/x86_64/1.1.0?channel=beta");
  try {
    feed_address("not an address {{arch}}", "x86_64", "1.1.0", "stable");
    ADD_FAILURE() << "accepted";
  } catch (const AppError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::Validation);
    // Searching backwards from position 0 can match only at the start, so this checks the prefix
    // and leaves the rest of the message free.
    EXPECT_EQ(e.display().rfind("Bad update address: ", 0), 0u) << e.display();
  }
}

TEST(ReleaseDescription, ReadsTheFlatAndThePlatformForms) {
  auto flat = parse_release(
      R"({"version":"1.2.0","notes":"Fixes","pub_date":"2024-05-01T12:30:00Z","url":"https://d.example/a","signature":"c2ln"})",
      "x86_64");
  ASSERT_TRUE(flat);
  EXPECT_EQ(flat->version, "1.2.0");
  EXPECT_EQ(flat->notes, "Fixes");
  EXPECT_EQ(flat->date_ms, 1714566600000);
  EXPECT_EQ(flat->url, "https://d.example/a");
  // The signature is handed on as the base64 text it came in; decoding is left to the signature
  // parser.
  EXPECT_EQ(flat->signature, "c2ln");

  // The two literals join into one JSON document. The entry is looked up as "linux-" plus the
  // architecture, so the Windows entry must not be picked for x86_64.
  const char* platforms =
      R"({"version":"1.2.0","platforms":{"windows-x86_64":{"url":"https://d.example/w","signature":"dw"},)"
      R"("linux-aarch64":{"url":"https://d.example/l","signature":"bA"}}})";
  auto arm = parse_release(platforms, "aarch64");
  ASSERT_TRUE(arm);
  EXPECT_EQ(arm->url, "https://d.example/l");
  // Notes and date are optional: leaving them out gives empty values, not an error.
  EXPECT_FALSE(arm->notes);
  EXPECT_FALSE(arm->date_ms);
  EXPECT_FALSE(parse_release(platforms, "x86_64")) << "no entry for this platform is nothing offered";
}

// Unlike a missing platform entry, a broken description must throw, so a faulty feed is not
// mistaken for "no update". Among the refusals are a plain http download address, notes that are
// not text, and a repeated version key, which many JSON readers would settle silently by keeping
// one of the two.
TEST(ReleaseDescription, RefusesMalformedDescriptions) {
  for (const char* bad : {
           "not json",
           "[]",
           R"({"version":"1.2","url":"https://d.example/a","signature":"s"})",
           R"({"version":"1.2.0","url":"http://d.example/a","signature":"s"})",
           R"({"version":"1.2.0","url":"https://d.example/a"})",
           R"({"version":"1.2.0","pub_date":"yesterday","url":"https://d.example/a","signature":"s"})",
           R"({"version":"1.2.0","notes":5,"url":"https://d.example/a","signature":"s"})",
           R"({"version":"1.2.0","version":"1.3.0","url":"https://d.example/a","signature":"s"})",
           R"({"version":"1.2.0"})",
       }) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(parse_release(bad, "x86_64"), AppError);
  }
}

// Notes made up of whitespace alone become null, but notes with any text keep their surrounding
// blanks, as " x " shows. A negative date is a valid time before 1970 and passes through
// unchanged.
TEST(AvailableUpdate, BlankNotesAreNull) {
  FoundRelease r;
  r.offered.version = "1.2.0";
  r.offered.notes = " \n\t\r\n ";
  r.offered.date_ms = -500;
  EXPECT_EQ(available_update_json(available_update_of(r)).dump(), R"({"version":"1.2.0","notes":null,"date":-500})");
  r.offered.notes = " x ";
  EXPECT_EQ(available_update_of(r).notes, " x ");
}
