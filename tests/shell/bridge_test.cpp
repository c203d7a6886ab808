/*
 * Exercises the traffic between the program and its page without a page. Channels and events push
 * JSON items into a DeliveryQueue, a wake callback says that something is due, `take` hands over a
 * batch, and releasing the batch's receipt lowers the byte counts that producers watch. The later
 * tests fix the exact text of items and replies, the parsing of calls from the page, the link
 * filter and the routing of plugin calls. The fake Facilities there answer before they return, so
 * each result can be read at once.
 */
#include <gtest/gtest.h>
#include <sodium.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "core/app_error.hpp"
#include "shell/assets.hpp"
#include "shell/bridge.hpp"
#include "shell/facilities.hpp"
#include "support/dispatch.hpp"

using namespace spindlecrest;

// The first push into an empty queue wakes the consumer and later ones stay silent, because one
// take collects them all. Once the queue has been emptied, the next push wakes again.
TEST(DeliveryQueue, OneWakePerBatchAndItemsInOrder) {
  int wakes = 0;
  DeliveryQueue box([&] { ++wakes; });
  box.push("1");
  box.push("2");
  box.push("3");
  EXPECT_EQ(wakes, 1);
  auto b = box.take(1 << 20);
  EXPECT_EQ(b.items, "[1,2,3]");
  EXPECT_FALSE(b.more);
  // An empty queue gives an empty string and not "[]", so a consumer can tell that there is
  // nothing to deliver.
  EXPECT_EQ(box.take(1 << 20).items, "");
  box.push("4");
  EXPECT_EQ(wakes, 2);
}

TEST(DeliveryQueue, LargeBatchesSplitWithoutAFurtherWake) {
  int wakes = 0;
  DeliveryQueue box([&] { ++wakes; });
  std::string big(100, 'x');
  // Each item is 103 bytes: 100 letters, a digit and two quotes. Two of them with a comma and
  // brackets make 209, and a third would pass the limit of 250, so the batches hold 2, 2 and 1
  // items.
  for (int i = 0; i < 5; ++i) box.push('"' + big + std::to_string(i) + '"');
  std::string all;
  int batches = 0;
  // The bound of 10 ends the loop if `more` never turns false.
  for (DeliveryQueue::Batch b; batches < 10;) {
    b = box.take(250);
    ++batches;
    all += b.items;
    if (!b.more) break;
  }
  EXPECT_EQ(batches, 3);
  // What is left over is announced by `more` and not by another wake, so a consumer that ignores
  // `more` would leave items lying.
  EXPECT_EQ(wakes, 1);
  // On the last turn the second find gives npos, which is above any real position, so the check
  // also proves that item 4 arrived.
  for (int i = 0; i < 5; ++i) EXPECT_LT(all.find(big + std::to_string(i)), all.find(big + std::to_string(i + 1)));
  // An item larger than the limit still goes, alone.
  box.push('"' + std::string(1000, 'y') + '"');
  // The 1000 letters, two quotes and two brackets make 1004 bytes, far over the limit of 10.
  // Holding such an item back would block the queue for good.
  EXPECT_EQ(box.take(10).items.size(), 1004u);
}

TEST(DeliveryQueue, ItemsFromOneThreadStayInOrderAcrossThreads) {
  DeliveryQueue box([] {});
  std::thread a([&] {
    for (int i = 0; i < 5000; ++i) box.push(std::to_string(i));
  });
  // The -1 items only interleave with the other thread's numbers; the order between the two
  // threads is not fixed, so they are skipped below.
  std::thread b([&] {
    for (int i = 0; i < 5000; ++i) box.push("-1");
  });
  a.join();
  b.join();
  // Both threads are done and 16 MiB is far more than 10000 short numbers need, so a single take
  // holds everything.
  auto items = parse_json(box.take(1 << 24).items);
  int next = 0;
  for (const auto& v : items) {
    if (v.get<int>() >= 0) {
      EXPECT_EQ(v.get<int>(), next++);
    }
  }
  // `next` goes up once for each number seen, so 5000 here means that none was lost.
  EXPECT_EQ(next, 5000);
}

TEST(DeliveryQueue, ChannelBytesCountUntilThePageHasTakenThem) {
  auto box = std::make_shared<DeliveryQueue>([] {});
  DeliveryChannel a("a", box);
  DeliveryChannel b("b", box);
  std::vector<std::uint8_t> bytes(3000, 7);
  a.send_bytes(bytes);
  a.send(Json{{"n", 1}});
  b.send("x");
  box->push(event_item("data-changed", nullptr));
  // Output by its bytes, messages by their text.
  const std::size_t a_bytes = bytes.size() + channel_json_item("a", Json{{"n", 1}}).size();
  EXPECT_EQ(a.queued_bytes(), a_bytes);
  EXPECT_EQ(b.queued_bytes(), channel_json_item("b", "x").size());
  // The producer hears of each batch the page took, once, with the count already down.
  std::vector<std::size_t> heard;
  // Reading the count inside the callback shows that it has already been lowered by then, so a
  // paused producer can decide right there whether to go on.
  a.on_taken([&] { heard.push_back(a.queued_bytes()); });

  // Taken by the transport is not taken by the page: the count drops with the receipt.
  auto first = box->take(1);
  EXPECT_EQ(a.queued_bytes(), a_bytes);
  auto rest = box->take(1 << 20);
  EXPECT_FALSE(rest.more);
  EXPECT_TRUE(heard.empty());
  // Releasing the receipt stands for the page having taken the batch. Only the first batch's bytes
  // leave the count; the message in the second is still owed.
  first.receipt.reset();
  EXPECT_EQ(a.queued_bytes(), channel_json_item("a", Json{{"n", 1}}).size());
  rest.receipt.reset();
  EXPECT_EQ(a.queued_bytes(), 0u);
  EXPECT_EQ(b.queued_bytes(), 0u);
  // Two calls for two batches that held something from `a`: the first leaves the message's size,
  // the second zero. The items from `b` and the event in the second batch add no call.
  EXPECT_EQ(heard, (std::vector<std::size_t>{channel_json_item("a", Json{{"n", 1}}).size(), 0}));
  // Items dropped with the page count as taken too: a producer paused on them goes on.
  a.send_bytes(bytes);
  a.send_bytes(bytes);
  box->page_gone();
  // Two sends were dropped at once, yet there is only one further call, with the count already at
  // zero.
  EXPECT_EQ(heard.size(), 3u);
  EXPECT_EQ(heard.back(), 0u);
}

TEST(DeliveryQueue, OutputWaitingJoinsTheChannelsLastItemInOrderUpToTheLimit) {
  int wakes = 0;
  auto box = std::make_shared<DeliveryQueue>([&] { ++wakes; });
  DeliveryChannel a("a", box);
  DeliveryChannel b("b", box);
  auto bytes = [](std::size_t n, std::uint8_t v) { return std::vector<std::uint8_t>(n, v); };
  // Only neighbours join: the 10 and 20 bytes become one item of 30. The single byte sent after
  // the output from `b` starts a new one, as do the two bytes after the message, since joining
  // across either would change the order.
  a.send_bytes(bytes(10, 1));
  a.send_bytes(bytes(20, 2));
  b.send_bytes(bytes(5, 3));
  a.send_bytes(bytes(1, 4));
  a.send("between");
  a.send_bytes(bytes(2, 5));
  EXPECT_EQ(wakes, 1);
  // The 33 is 10 + 20 + 1 + 2: joining changes the number of items but not the count.
  EXPECT_EQ(a.queued_bytes(), 33u + channel_json_item("a", "between").size());
  auto joined = bytes(10, 1);
  for (auto v : bytes(20, 2)) joined.push_back(v);
  EXPECT_EQ(box->take(1 << 20).items,
            "[" + channel_bytes_item("a", joined) + "," + channel_bytes_item("b", bytes(5, 3)) + "," +
                channel_bytes_item("a", bytes(1, 4)) + "," + channel_json_item("a", "between") + "," +
                channel_bytes_item("a", bytes(2, 5)) + "]");
  // The batch above was a temporary, so its receipt went at the end of that statement and the
  // count is already down.
  EXPECT_EQ(a.queued_bytes(), 0u);

  // Taken items are not joined; a full item starts the next one.
  a.send_bytes(bytes(DeliveryQueue::kMergedBytes - 1, 6));
  auto first = box->take(1 << 24);
  a.send_bytes(bytes(1, 7));
  // The waiting byte and these fill an item to exactly kMergedBytes, which is still allowed. The
  // byte after it no longer fits and opens the next item.
  a.send_bytes(bytes(DeliveryQueue::kMergedBytes - 1, 8));
  a.send_bytes(bytes(1, 9));
  // Three parts: the first batch, which still counts because its receipt is held, the full item
  // and the single byte.
  EXPECT_EQ(a.queued_bytes(), DeliveryQueue::kMergedBytes - 1 + DeliveryQueue::kMergedBytes + 1);
  auto rest = parse_json(box->take(1 << 24).items);
  ASSERT_EQ(rest.size(), 2u);
  // Base64 writes four characters for every three bytes, rounded up to a whole group.
  EXPECT_EQ(rest[0]["data"].get<std::string>().size(), (DeliveryQueue::kMergedBytes + 2) / 3 * 4);
  EXPECT_EQ(rest[1], parse_json(channel_bytes_item("a", bytes(1, 9))));
  // The second batch's receipt went with its temporary, so this is the last one outstanding.
  first.receipt.reset();
  EXPECT_EQ(a.queued_bytes(), 0u);
}

// With the output apart, each output item names its bytes in the batch's body by offset and size;
// everything else, the order and the counts are as with the output inline.
TEST(DeliveryQueue, OutputApartKeepsTheOrderAndTheCounts) {
  auto box = std::make_shared<DeliveryQueue>([] {});
  DeliveryChannel a("a", box);
  DeliveryChannel b("b", box);
  const std::vector<std::uint8_t> first{0, 1, 2, 255}, second(5, '"');
  a.send_bytes(first);
  b.send("x");
  a.send("between");
  a.send_bytes(second);
  box->push(event_item("data-changed", nullptr));
  // The second argument asks for the output apart from the items; without it, as further down, the
  // output stays inline.
  auto batch = box->take(1 << 20, true);
  EXPECT_EQ(batch.items, R"([{"channel":"a","kind":"bytes","at":0,"size":4},)" + channel_json_item("b", "x") + "," +
                             channel_json_item("a", "between") + R"(,{"channel":"a","kind":"bytes","at":4,"size":5},)" +
                             event_item("data-changed", nullptr) + "]");
  // The body is one base64 text of 00 01 02 ff and five quotes: offsets count the decoded bytes.
  EXPECT_EQ(batch.body.view(), "AAEC/yIiIiIi");
  EXPECT_EQ(a.queued_bytes(), first.size() + second.size() + channel_json_item("a", "between").size());
  batch.receipt.reset();
  EXPECT_EQ(a.queued_bytes(), 0u);
  EXPECT_EQ(b.queued_bytes(), 0u);
  // Inline, the same output is base64 in its items and there is no body.
  a.send_bytes(first);
  auto inline_batch = box->take(1 << 20);
  EXPECT_EQ(inline_batch.items, "[" + channel_bytes_item("a", first) + "]");
  EXPECT_TRUE(inline_batch.body.empty());
}

// The body is the base64 text of all the batch's output as one run of bytes, whatever the pieces'
// sizes (each remainder by three carried into the next piece, and the last padded), and each item's
// offset and size find its own bytes in the decoded run.
TEST(DeliveryQueue, TheBodyIsTheOutputAsOneRunWhateverThePieces) {
  // The sizes cover every remainder by three, alone and carried over. In the last case 70000
  // leaves 1 byte, the next two pieces bring the remainder to 2 and back to 1, and 70001 completes
  // the final group, so that body ends without padding.
  const std::vector<std::vector<std::size_t>> cases{{1},
                                                    {2},
                                                    {3},
                                                    {4},
                                                    {1, 1},
                                                    {1, 1, 1},
                                                    {1, 1, 1, 1},
                                                    {2, 2},
                                                    {2, 1, 2},
                                                    {1, 2, 3, 4, 5},
                                                    {5, 1},
                                                    {4, 4, 4},
                                                    {70'000, 1, 2, 70'001}};
  for (const auto& sizes : cases) {
    auto box = std::make_shared<DeliveryQueue>([] {});
    // Two channels in turn, so no piece joins the one before.
    DeliveryChannel a("a", box), b("b", box);
    std::vector<std::uint8_t> run;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      std::vector<std::uint8_t> piece(sizes[i]);
      // The values depend on the place in the piece and on where the piece starts, modulo 256, so
      // swapped or shifted pieces would show. For {1, 1} the bytes are 255 and then 7 + 255 = 262,
      // which wraps to 6.
      for (auto& byte : piece) byte = static_cast<std::uint8_t>(run.size() * 7 + 255 - (&byte - piece.data()));
      (i % 2 == 0 ? a : b).send_bytes(piece);
      run.insert(run.end(), piece.begin(), piece.end());
    }
    auto batch = box->take(1 << 20, true);
    std::string whole(sodium_base64_encoded_len(run.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(whole.data(), whole.size(), run.data(), run.size(), sodium_base64_VARIANT_ORIGINAL);
    // The encoded length from sodium includes the terminating NUL, which the body's view does not.
    whole.pop_back();
    EXPECT_EQ(batch.body.view(), whole) << ::testing::PrintToString(sizes);
    // The body is also terminated just past its size, so `data` can be read as a C string.
    EXPECT_EQ(batch.body.data[batch.body.size], '\0');
    Json items = parse_json(batch.items);
    // One item for each piece confirms that none were joined, which the offsets below rely on.
    ASSERT_EQ(items.size(), sizes.size());
    std::size_t at = 0;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      EXPECT_EQ(items[i]["at"], at) << ::testing::PrintToString(sizes) << " item " << i;
      EXPECT_EQ(items[i]["size"], sizes[i]);
      at += sizes[i];
    }
  }
}

TEST(DeliveryQueue, HeldUntilThePageIsReadyAndAReloadDropsOnlyItsChannels) {
  int wakes = 0;
  // The `false` starts the queue with no page ready: items are accepted and kept, but neither
  // announced nor handed out.
  auto box = std::make_shared<DeliveryQueue>([&] { ++wakes; }, false);
  DeliveryChannel old_page("c", box);
  old_page.send("for the first page");
  box->push(event_item("first", nullptr));
  EXPECT_EQ(wakes, 0) << "nothing is due while no page is ready";
  EXPECT_EQ(box->take(1 << 20).items, "");

  box->page_ready();
  // Becoming ready raises the one wake owed for everything that piled up before.
  EXPECT_EQ(wakes, 1);
  EXPECT_EQ(box->take(1 << 20).items,
            "[" + channel_json_item("c", "for the first page") + "," + event_item("first", nullptr) + "]");

  // The page reloads with a channel item and an event still queued.
  old_page.send("lost with the page");
  box->push(event_item("second", nullptr));
  // A channel belongs to the page that opened it, so its items go with that page and its bytes
  // leave the count. Events are meant for whichever page is there, so they stay queued.
  box->page_gone();
  EXPECT_EQ(old_page.queued_bytes(), 0u);
  // A producer may not have noticed the reload. What it still sends is discarded without being
  // counted, so it is never left waiting on bytes that nobody will take.
  old_page.send("after the page went");
  EXPECT_EQ(old_page.queued_bytes(), 0u);
  box->push(event_item("third", nullptr));
  EXPECT_EQ(box->take(1 << 20).items, "");

  // Made after the old page went, this channel counts as the next page's, so its message waits for
  // page_ready where the one on the old channel was dropped.
  DeliveryChannel new_page("d", box);
  new_page.send("for the second page");
  box->page_ready();
  EXPECT_EQ(box->take(1 << 20).items, "[" + event_item("second", nullptr) + "," + event_item("third", nullptr) + "," +
                                          channel_json_item("d", "for the second page") + "]");
}

TEST(Bridge, ItemsAndReplies) {
  // Members keep the order they were given in, "b" before "a"; they are not sorted.
  EXPECT_EQ(channel_json_item("c1", Json{{"b", 1}, {"a", 2}}),
            R"({"channel":"c1","kind":"json","data":{"b":1,"a":2}})");
  std::uint8_t bytes[] = {0, 255, 'h', 'i'};
  // Four bytes make one full group and one holding a single byte, hence the two padding signs.
  EXPECT_EQ(channel_bytes_item("c1", bytes), R"({"channel":"c1","kind":"bytes","data":"AP9oaQ=="})");
  EXPECT_EQ(channel_bytes_item("c1", {}), R"({"channel":"c1","kind":"bytes","data":""})");
  EXPECT_EQ(event_item("data-changed", nullptr), R"({"event":"data-changed","payload":null})");
  // The result is JSON text that goes in as it is, so "[1]" becomes an array. An error is plain
  // text and is quoted and escaped.
  EXPECT_EQ(reply_ok("[1]"), R"({"ok":true,"result":[1]})");
  EXPECT_EQ(reply_error("say \"no\"\n"), R"({"ok":false,"error":"say \"no\"\n"})");
}

TEST(Bridge, ChannelIds) {
  EXPECT_EQ(channel_id(Json{{"__channel", "0b6c1f4e-9a2d-4c55-8f3e-1d2c3b4a5f60"}}),
            "0b6c1f4e-9a2d-4c55-8f3e-1d2c3b4a5f60");
  // Refused in turn: a value that is no object, an id that is no text, a missing member, an empty
  // id, one with a quote in it and one of 65 characters.
  for (const Json& bad : {Json("x"), Json{{"__channel", 3}}, Json{{"id", "x"}}, Json{{"__channel", ""}},
                          Json{{"__channel", "a\"b"}}, Json{{"__channel", std::string(65, 'a')}}}) {
    EXPECT_THROW(channel_id(bad), std::invalid_argument) << bad.dump();
  }
}

TEST(Bridge, PageCalls) {
  auto c = parse_page_call(R"({"cmd":"list_tags","args":{"teamId":"t"}})");
  EXPECT_EQ(c.cmd, "list_tags");
  EXPECT_EQ(c.args.dump(), R"({"teamId":"t"})");
  // A call without arguments gets an empty object, so commands can look up members without first
  // checking for null.
  EXPECT_EQ(parse_page_call(R"({"cmd":"x"})").args, Json::object());
  EXPECT_THROW(parse_page_call("[1]"), AppError);
  EXPECT_THROW(parse_page_call(R"({"args":{}})"), AppError);
  EXPECT_THROW(parse_page_call("{"), AppError);
  // A member named twice, in the call or in its arguments, is refused: which one counts is no guess.
  for (const char* twice :
       {R"({"cmd":"delete_tag","cmd":"list_tags","args":{}})", R"({"cmd":"delete_tag","args":{"id":"a","id":"b"}})",
        R"({"cmd":"save_settings","args":{"settings":{"theme":"a","theme":"b"}}})"}) {
    try {
      // EXPECT_THROW would check only the type; the text matters here as well, and rfind at
      // position 0 tests how it begins.
      parse_page_call(twice);
      ADD_FAILURE() << twice;
    } catch (const AppError& e) {
      EXPECT_EQ(e.text().rfind("duplicate key ", 0), 0u) << e.text();
    }
  }
  // Arguments nested past the reader's limit are refused before any command sees them.
  std::string deep =
      R"({"cmd":"test_echo","args":{"value":)" + std::string(100000, '[') + std::string(100000, ']') + "}}";
  EXPECT_THROW(parse_page_call(deep), AppError);
}

TEST(Assets, TheTestHostPolicyIsTheProgramsWithItsTransport) {
  // The sources are added at the very end of the policy, so they belong to whichever directive
  // comes last. A new directive placed after that one would take them over.
  EXPECT_EQ(content_security_policy_with_connect("'self' ws://127.0.0.1:9"),
            std::string(kContentSecurityPolicy) + " 'self' ws://127.0.0.1:9");
}

// The scheme is matched against a short list without regard to case, and anything else is refused.
// A listed scheme is not enough by itself: "https:relative" has no "//" and a space spoils the
// host.
TEST(Opener, AllowsOnlyWebMailAndPhoneLinks) {
  struct Case {
    const char* url;
    bool allowed;
  } cases[] = {
      {"https://example.test/a?b#c", true},
      {"HTTP://example.test", true},
      {"mailto:a@b.test", true},
      {"tel:+123", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"https:relative", false},
      {"/local/path", false},
      {"app://localhost/", false},
      {"ftp://example.test", false},
      {"", false},
      {"https://exa mple.test", false},
  };
  for (const auto& c : cases) EXPECT_EQ(opener_allows(c.url), c.allowed) << c.url;
}

namespace {

// Notes what reached the facilities and answers each dialog before returning, which `route`
// depends on.
struct Recorder : Facilities {
  std::vector<std::string> log;
  void message(const MessageRequest& r, std::function<void()> done) override {
    log.push_back("message " + r.kind + " " + r.message);
    done();
  }
  void ask(const MessageRequest& r, std::function<void(bool)> done) override {
    log.push_back("ask " + r.message);
    done(true);
  }
  // Hands back two paths whatever was asked for; the log line keeps the number of filters and the
  // `multiple` flag, to show that the arguments were decoded.
  void open_dialog(const OpenRequest& r, std::function<void(Json)> done) override {
    log.push_back("open " + std::to_string(r.filters.size()) + (r.multiple ? " multiple" : ""));
    done(Json::array({"/a", "/b"}));
  }
  void save_dialog(const SaveRequest& r, std::function<void(Json)> done) override {
    log.push_back("save " + r.default_path.value_or(""));
    done(nullptr);
  }
  void open_url(std::string_view url) override { log.push_back("url " + std::string(url)); }
  void reveal_item_in_dir(const std::filesystem::path& p) override { log.push_back("reveal " + p.string()); }
};

// "ok <result>" or "err <text>" as the plugin call answered at once; "" when it did not.
std::string route(Recorder& f, const std::string& name, const Json& args) {
  auto r = std::make_shared<sc_test::PromiseResponder>();
  // The future is taken before the call, because the answer arrives while route_plugin is still
  // running.
  auto answer = r->promise.get_future();
  route_plugin(f, name, args, r);
  // A wait of zero seconds only looks, so a call that never answers gives "" and does not hang the
  // test.
  if (answer.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return "";
  auto [ok, text] = answer.get();
  return (ok ? "ok " : "err ") + text;
}

}  // namespace

namespace {

// Dialogs that answer with the paths given, as a chooser hands over a file system's bytes.
struct PickedPaths : Facilities {
  // A string, an array of strings or null, handed to the caller unchanged by both dialogs.
  Json picked;
  void message(const MessageRequest&, std::function<void()> done) override { done(); }
  void ask(const MessageRequest&, std::function<void(bool)> done) override { done(true); }
  void open_dialog(const OpenRequest&, std::function<void(Json)> done) override { done(picked); }
  void save_dialog(const SaveRequest&, std::function<void(Json)> done) override { done(picked); }
  void open_url(std::string_view) override {}
  void reveal_item_in_dir(const std::filesystem::path&) override {}
};

}  // namespace

// A picked file whose name is not UTF-8 refuses the call with the one text for it: the page would
// otherwise get the name of another file. UTF-8 names pass unchanged.
TEST(Facilities, APickedPathThatIsNotUtf8IsRefused) {
  const std::string refused = "err This file name is not valid UTF-8; rename the file and try again";
  struct Case {
    const char* call;
    Json args;
    Json picked;
    std::string answer;
  } cases[] = {
      {"plugin:dialog|open", Json::object(), "/home/u/caf\xe9.pub", refused},
      {"plugin:dialog|open", {{"multiple", true}}, Json::array({"/home/u/a.pub", "/home/u/caf\xe9.pub"}), refused},
      {"plugin:dialog|save", Json::object(), "/home/u/\xff\xfe/export.json", refused},
      {"plugin:dialog|open", Json::object(), "/home/u/caf\u00e9.pub", "ok \"/home/u/caf\u00e9.pub\""},
      {"plugin:dialog|save", Json::object(), nullptr, "ok null"},
  };
  for (const auto& c : cases) {
    PickedPaths f;
    f.picked = c.picked;
    auto r = std::make_shared<sc_test::PromiseResponder>();
    auto answer = r->promise.get_future();
    route_plugin(f, c.call, c.args, r);
    // This must be an ASSERT: without an answer, the get below would block forever.
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(0)), std::future_status::ready) << c.call;
    auto [ok, text] = answer.get();
    EXPECT_EQ((ok ? "ok " : "err ") + text, c.answer) << c.call;
  }
}

TEST(Facilities, RoutesCallsAndRejectsBadArguments) {
  Recorder f;
  EXPECT_EQ(route(f, "plugin:dialog|message", {{"message", "Hi"}, {"kind", "error"}}), "ok null");
  EXPECT_EQ(route(f, "plugin:dialog|ask", {{"message", "Sure?"}}), "ok true");
  EXPECT_EQ(route(f, "plugin:dialog|open",
                  {{"multiple", true}, {"filters", Json::array({{{"name", "Keys"}, {"extensions", {"pem", "key"}}}})}}),
            R"(ok ["/a","/b"])");
  EXPECT_EQ(route(f, "plugin:dialog|save", {{"defaultPath", "/tmp/x.json"}}), "ok null");
  EXPECT_EQ(route(f, "plugin:opener|open_url", {{"url", "https://example.test"}}), "ok null");
  EXPECT_EQ(route(f, "plugin:opener|reveal_item_in_dir", {{"path", "/tmp"}}), "ok null");
  EXPECT_EQ(f.log, (std::vector<std::string>{"message error Hi", "ask Sure?", "open 1 multiple", "save /tmp/x.json",
                                             "url https://example.test", "reveal /tmp"}));

  EXPECT_EQ(route(f, "plugin:dialog|ask", Json::object()),
            "err command plugin:dialog|ask missing required key message");
  // Only the first 50 characters are compared, which ends inside the command name, so the
  // decoder's own wording after it can change freely.
  EXPECT_EQ(route(f, "plugin:dialog|open", {{"filters", "pem"}}).substr(0, 50),
            "err invalid args `filters` for command `plugin:dia");
  EXPECT_EQ(route(f, "plugin:opener|open_url", {{"url", "file:///etc/passwd"}}),
            "err the opener may not open file:///etc/passwd");
  EXPECT_EQ(route(f, "plugin:opener|reveal_item_in_dir", {{"path", "relative"}}), "err not an absolute path: relative");
  // Command names are case-sensitive, so "Ask" is not found even though its arguments would suit
  // "ask".
  EXPECT_EQ(route(f, "plugin:dialog|Ask", {{"message", "x"}}), "err Command plugin:dialog|Ask not found");
  // Still the six entries from the accepted calls: every refusal above was made before the
  // facilities were reached.
  EXPECT_EQ(f.log.size(), 6u);
}
