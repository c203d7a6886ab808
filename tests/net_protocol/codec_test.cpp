// The message encoding: what reads, what does not, and that nothing odd crashes the reader.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <random>

#include "net/protocol/protocol.hpp"

using namespace spindlecrest;
using namespace spindlecrest::net;

namespace {

// Fills the fields by position, so a change in their order in WireOp must be followed here. The
// fifth-from-last text before "hlc" is itself JSON with quotes in it, so each message carrying
// this op also exercises escaping on the way out and unescaping on the way in.
WireOp sample_op() {
  return {"01HZY",     "team1", "connections", "rec1", "INSERT",
          "{\"a\":1}", "hlc",   "user1",       "dev1", std::string(128, 'a')};
}

// The long fields each repeat a different letter, so a reader that puts one in another's place
// fails the equality check after a round trip.
DeviceCert sample_cert() {
  return {
      "user1", "dev1", "Ada", std::string(64, 'b'), std::string(64, 'c'), std::string(64, 'd'), std::string(128, 'e')};
}

// Turns a decode into a text the tables can compare: "read" on success, with the decoded value
// dropped, or else the AppError's text. An exception of another type is not caught here and so
// fails the calling test, which the mutation test relies on.
std::string reading_error(std::string_view text, bool request) {
  try {
    if (request)
      decode_message<Request>(text);
    else
      decode_message<Response>(text);
  } catch (const AppError& e) {
    return e.text();
  }
  return "read";
}

// Encodes each sample, decodes it and compares the two. The numbers sit at the ends of their
// ranges: 4294967295 is the largest 32-bit unsigned value and 18446744073709551615 the largest
// 64-bit one, which a reader going through a double would round up to 2^64.
TEST(ProtocolCodec, EveryVariantRoundTripsWithTypeFirst) {
  std::vector<Request> requests = {
      request::Hello{sample_cert()},
      request::SyncLog{"team1", -5, 4294967295u},
      request::SyncPush{"team1", {sample_op(), sample_op()}, 42},
      request::SyncPush{"team1", {}, std::nullopt},
      request::PairStart{"n"},
      request::PairFinish{"p"},
      request::JoinTeam{"t", "i", "s"},
  };
  for (const auto& r : requests) {
    auto text = encode_message(r);
    EXPECT_EQ(text.rfind("{\"type\":", 0), 0u) << text;
    // No request sample has a space in its values, so a space here could come only from the
    // encoder's layout. The responses skip this check because the error message has spaces of its
    // own.
    EXPECT_EQ(text.find(' '), std::string::npos) << text;
    EXPECT_EQ(decode_message<Request>(text), r) << text;
  }
  std::vector<Response> responses = {
      response::Welcome{sample_cert(), "1.2.3", {"a", "b"}},
      response::Log{{sample_op()}, 9, true},
      response::Pushed{1, 2, 18446744073709551615u},
      response::PairChallenge{"n", "p"},
      response::PairGrant{"s"},
      response::Joined{"t", "Team"},
      error_response(ErrorCode::HelloFirst, "Introduce this device first"),
  };
  for (const auto& r : responses) {
    auto text = encode_message(r);
    EXPECT_EQ(text.rfind("{\"type\":", 0), 0u) << text;
    EXPECT_EQ(decode_message<Response>(text), r) << text;
  }
  // Whole texts pin what a round trip can't show: the member names, their order, and that an empty
  // `through` is written as null and not left out.
  EXPECT_EQ(encode_message(request::SyncLog{"t", 1, 2}), R"({"type":"syncLog","teamId":"t","after":1,"limit":2})");
  EXPECT_EQ(encode_message(request::SyncPush{"t", {}, std::nullopt}),
            R"({"type":"syncPush","teamId":"t","ops":[],"through":null})");
}

// Each row is one rule of the reader. Members may come in any order, unknown ones are skipped, and
// an absent `through` reads like a null one, but a repeated member is refused. Numbers are tried
// on both sides of a limit: 4294967295 fits `limit` and 4294967296 does not, while
// 9223372036854775808 is one past the largest signed 64-bit `after`. Whitespace may follow the
// object; other text may not.
TEST(ProtocolCodec, ReaderRules) {
  struct Case {
    const char* text;
    bool request;
    const char* expect;  // "read" or a part of the error text
  };
  const Case cases[] = {
      {R"({"type":"syncPush","teamId":"t","ops":[]})", true, "read"},
      {R"({"type":"syncPush","teamId":"t","ops":[],"through":null})", true, "read"},
      {R"({"ops":[],"teamId":"t","type":"syncPush","through":7,"extra":{"x":[1]}})", true, "read"},
      {R"({"type":"syncLog","teamId":"t","after":0,"limit":4294967295})", true, "read"},
      {R"({"type":"syncLog","teamId":"t","after":0,"limit":4294967296})", true, "out of range"},
      {R"({"type":"syncLog","teamId":"t","after":0,"limit":-1})", true, "out of range"},
      {R"({"type":"syncLog","teamId":"t","after":1.5,"limit":1})", true, "expected an integer"},
      {R"({"type":"syncLog","teamId":"t","after":9223372036854775808,"limit":1})", true, "out of range"},
      {R"({"type":"syncLog","teamId":"t","limit":1})", true, "missing field `after`"},
      {R"({"type":"syncLog","teamId":"t","teamId":"u","after":0,"limit":1})", true, "malformed message"},
      {R"({"type":"SyncLog","teamId":"t","after":0,"limit":1})", true, "unknown request type"},
      {R"({"teamId":"t"})", true, "missing field `type`"},
      {R"({"type":5})", true, "expected a string"},
      {R"([1,2])", true, "expected a JSON object"},
      {R"({"type":"pairStart","nonce":"n"} x)", true, "malformed message"},
      {"{\"type\":\"pairStart\",\"nonce\":\"n\"} \n\t", true, "read"},
      {R"({"type":"hello","cert":{"userId":"u"}})", true, "missing field `deviceId`"},
      {R"({"type":"syncPush","teamId":"t","ops":[{"opId":1}]})", true, "malformed message"},
      {R"({"more":false,"next":3,"ops":[],"type":"log"})", false, "read"},
      {R"({"type":"log","ops":[],"next":3,"more":1})", false, "expected a boolean"},
      {R"({"type":"pushed","applied":-1,"duplicates":0,"rejected":0})", false, "out of range"},
      {R"({"type":"error","code":"teapot","message":"m"})", false, "unknown error code"},
      {R"({"type":"welcome","cert":{},"appVersion":"1","sharedTeams":[1]})", false, "malformed message"},
      {"", false, "malformed message"},
  };
  for (const auto& c : cases) {
    auto got = reading_error(c.text, c.request);
    if (std::string_view(c.expect) == "read")
      EXPECT_EQ(got, "read") << c.text;
    else
      EXPECT_NE(got.find(c.expect), std::string::npos) << c.text << " -> " << got;
    // The table's expectations are mostly fragments, so the common prefix is checked separately
    // for each refusal.
    if (got != "read") {
      EXPECT_EQ(got.rfind("malformed message: ", 0), 0u) << got;
    }
  }
  // The table shows just that a text reads; this shows that the optional number also arrives with
  // its value.
  auto push =
      std::get<request::SyncPush>(decode_message<Request>(R"({"type":"syncPush","teamId":"t","ops":[],"through":7})"));
  EXPECT_EQ(push.through, 7);
}

// Messages of up to 16 MiB in the shapes that cost a reader most, both ways: each one past what a
// message can hold is refused as soon as the reader meets it; up to that, they read.
TEST(ProtocolCodec, CostlyShapesAreRefusedAsTheyAreRead) {
  // Repeats an item, numbered by `i` where it has a placeholder, until the text is within 64 bytes
  // of the limit. That slack must cover the overshoot of the last item and anything the caller
  // wraps around the result: the pairGrant case adds 32 bytes. Items are format strings, so
  // "{{}}," yields "{},". Each item must end in a comma, since the last character is cut off.
  auto fill = [](std::string head, const std::string& item, std::string tail) {
    for (std::size_t i = 0; head.size() + tail.size() < kMaxMessage - 64; ++i)
      head += fmt::format(fmt::runtime(item), i);
    head.pop_back();  // the last comma
    return head + tail;
  };
  auto ops = [](std::size_t n) {
    std::vector<WireOp> out(n, sample_op());
    return out;
  };
  // Made one at a time: together they would hold 200 MB.
  using Make = std::function<std::string()>;
  // The expected texts also prove the order of checks. The objects full of `k` members lack
  // required fields, and the arrays hold elements of the wrong shape, yet the error must name the
  // size limit, so the reader has to stop there first. The `x` members show that the limits hold
  // inside values it would otherwise skip.
  const std::pair<Make, const char*> cases[] = {
      {[&] { return fill(R"({"type":"syncLog",)", R"("k{}":0,)", "}"); },
       "malformed message: an object with more than 32 members"},
      {[&] { return fill(R"({"type":"log","next":1,"more":false,"ops":[{)", R"("k{}":0,)", "}]}"); },
       "malformed message: an object with more than 32 members"},
      {[&] { return fill(R"({"type":"hello","cert":{)", R"("k{}":"",)", "}}"); },
       "malformed message: an object with more than 32 members"},
      {[&] { return fill(R"({"type":"syncPush","teamId":"t","ops":[)", "{{}},", "]}"); },
       "malformed message: an array with more than 1000 elements"},
      {[&] { return fill(R"({"type":"welcome","appVersion":"1","sharedTeams":[)", "0,", "]}"); },
       "malformed message: an array with more than 1000 elements"},
      {[&] { return fill(R"({"type":"log","x":[)", "[[[[0]]]],", "]}"); },
       "malformed message: an array with more than 1000 elements"},
      {[] { return R"({"type":"syncLog","x":)" + std::string(65, '[') + std::string(65, ']') + "}"; },
       "malformed message: JSON nested deeper than 64 levels"},
      {[] {
         // One very long string is within the rules: the limits count members, elements and depth,
         // not the length of a value.
         return R"({"type":"syncLog","teamId":")" + std::string(kMaxMessage - 100, 't') + R"(","after":0,"limit":1})";
       },
       "read"},
      {[&] { return R"({"type":"pairGrant","sealed":")" + fill("", "\\u00e9\\n{},", "") + R"("})"; }, "read"},
      {[&] {
         return encode_message(request::SyncPush{"t", ops(kMaxMessageOps), 1});
       },
       "read"},
      {[&] {
         return encode_message(response::Log{ops(kMaxMessageOps), 1, true});
       },
       "read"},
      {[&] {
         // One op more than the case above, which reads, so the two together fix the exact edge.
         return encode_message(response::Log{ops(kMaxMessageOps + 1), 1, true});
       },
       "malformed message: an array with more than 1000 elements"},
  };
  for (const auto& [make, expect] : cases) {
    const std::string text = make();
    // Guards the cases themselves: a text over the limit would no longer show what a message of
    // permitted size costs.
    ASSERT_LE(text.size(), kMaxMessage);
    // Picks the reader from the text, so a new case with another request type needs adding here,
    // or it is read as a response. Quotes inside a string value are escaped and can't match.
    const bool request =
        text.find(R"("type":"sync)") != std::string::npos || text.find(R"("type":"hello")") != std::string::npos;
    EXPECT_EQ(reading_error(text, request), expect) << text.substr(0, 80);
  }
}

// A refusal that names what the message held keeps to 1,024 bytes of it, in one line, however
// long or odd that was.
TEST(ProtocolCodec, AMalformedMessagesErrorHoldsAtMostAKibibyteOfIt) {
  // 1 MiB, far over the 1,024 bytes an error may hold, so each case below has to be cut.
  const std::string big(1 << 20, 'p');
  struct Case {
    std::string text;
    bool request;
    std::string starts;
  };
  const Case cases[] = {
      {R"({"type":")" + big + R"("})", true, "malformed message: unknown request type `pppp"},
      {R"({"type":")" + big + R"("})", false, "malformed message: unknown response type `pppp"},
      {R"({"type":"error","code":")" + big + R"(","message":"m"})", false,
       "malformed message: unknown error code `ppp"},
      {R"({"type":"a\nb\u0000\u001b)" + big + R"("})", true,
       "malformed message: unknown request type `a\\nb\\x00\\x1bppp"},
  };
  // The limit covers the whole error, prefix and closing "..." included. In the last case the JSON
  // escapes decode to a real newline, NUL and escape character, which must show up as visible
  // escapes.
  for (const auto& c : cases) {
    auto got = reading_error(c.text, c.request);
    EXPECT_EQ(got.rfind(c.starts, 0), 0u) << got.substr(0, 80);
    EXPECT_LE(got.size(), 1024u);
    EXPECT_TRUE(got.ends_with("...")) << got.substr(got.size() - 40);
    // The length 3 is needed: without it the string would end at the NUL and the search would look
    // for the newline alone.
    EXPECT_EQ(got.find_first_of(std::string("\n\0\x1b", 3)), std::string::npos);
  }
  // What fits is kept whole.
  EXPECT_EQ(reading_error(R"({"type":"teapot"})", true), "malformed message: unknown request type `teapot`");
}

// An error answer becomes a network error with the peer's message and without its code; any other
// answer passed in gives one fixed text. The byte 0xff is not valid UTF-8, so encoding it must
// throw.
TEST(ProtocolCodec, ResponseErrorsForTheCaller) {
  EXPECT_EQ(response_error(error_response(ErrorCode::Forbidden, "Wrong pairing code")),
            AppError::net("Wrong pairing code"));
  EXPECT_EQ(response_error(response::Pushed{}), AppError::net("The device sent an unexpected answer"));
  EXPECT_THROW(encode_message(request::PairStart{"\xff"}), AppError);
  // The debug text shows the node id alone, and printing must work with both pointers null.
  SyncProtocol p{"abc", nullptr, nullptr};
  EXPECT_EQ(debug_text(p), "SyncProtocol { node_id: \"abc\" }");
}

TEST(ProtocolCodec, MutatedMessagesNeverCrashTheReader) {
  std::vector<std::string> seeds = {
      encode_message(request::SyncPush{"team1", {sample_op()}, 3}),
      encode_message(request::Hello{sample_cert()}),
      encode_message(response::Welcome{sample_cert(), "1", {"a"}}),
      encode_message(response::Log{{sample_op()}, 1, false}),
  };
  // The fixed seed and plain `rng() %` keep the run repeatable, since the standard fixes this
  // engine's output but not that of its distributions.
  std::mt19937 rng(103);
  // Mostly JSON punctuation, digits and letters of its literals, so many edits damage the
  // structure and not just the inside of a string.
  const std::string alphabet = "{}[]\":,0123456789-.eEtrufalsn \\x";
  for (int i = 0; i < 4000; ++i) {
    std::string text = seeds[static_cast<std::size_t>(i) % seeds.size()];
    int edits = 1 + static_cast<int>(rng() % 4);
    // Deletions can empty the text, and `rng() % text.size()` would then divide by zero.
    for (int e = 0; e < edits && !text.empty(); ++e) {
      std::size_t at = rng() % text.size();
      switch (rng() % 3) {
        case 0: text[at] = alphabet[rng() % alphabet.size()]; break;
        // The count may run past the end; erase stops at the end of the string.
        case 1: text.erase(at, 1 + rng() % 8); break;
        default: text.insert(at, 1, alphabet[rng() % alphabet.size()]); break;
      }
    }
    // Both readers get each text, so every seed also meets the reader of the other kind.
    for (bool request : {true, false}) {
      auto got = reading_error(text, request);
      if (got != "read") {
        EXPECT_EQ(got.rfind("malformed message: ", 0), 0u) << got;
      }
    }
  }
}

}  // namespace
