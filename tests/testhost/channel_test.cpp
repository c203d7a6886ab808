// The test host's channels over its WebSocket: a channel's bytes stay counted until the page has
// said it is done with the message that carried them (or has gone), so a page that reads or renders
// slowly holds the producer back.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "commands/dispatcher.hpp"
#include "state/app_state.hpp"
#include "support/eventually.hpp"
#include "testhost/server.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using namespace spindlecrest;

namespace {

constexpr std::string_view kToken = "0123456789abcdef";

// The host on a thread of its own, as the program runs it beside its main loop.
struct RunningHost {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  TestHost host{io, std::string(kToken)};
  std::uint16_t port = host.listen(0);
  std::thread thread{[this] { io.run(); }};

  ~RunningHost() {
    io.stop();
    thread.join();
  }
};

// Polls `done` every 20 ms for at most `limit`.
template <class F>
bool eventually(F&& done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  return sc_test::eventually(std::forward<F>(done), limit, std::chrono::milliseconds(20));
}

// One message into `buffer`, or false when none came within `limit`.
bool read_message(websocket::stream<tcp::socket>& page, beast::flat_buffer& buffer, asio::io_context& io,
                  std::chrono::milliseconds limit) {
  bool done = false;
  beast::error_code error;
  page.async_read(buffer, [&](beast::error_code ec, std::size_t) {
    done = true;
    error = ec;
  });
  io.restart();
  io.run_for(limit);
  if (!done) {
    page.next_layer().cancel();
    io.restart();
    io.run();
  }
  return done && !error;
}

}  // namespace

TEST(TestHostChannel, BytesCountUntilThePageIsDoneWithThem) {
  RunningHost running;
  auto channel = running.host.channel(Json{{"__channel", "slow-page"}});

  asio::io_context client_io;
  websocket::stream<tcp::socket> page(client_io);
  tcp::resolver resolver(client_io);
  // A small receive buffer, so the kernel holds little of what the page has not read.
  page.next_layer().open(tcp::v4());
  page.next_layer().set_option(asio::socket_base::receive_buffer_size(64 * 1024));
  asio::connect(page.next_layer(), resolver.resolve("127.0.0.1", std::to_string(running.port)));
  page.handshake("127.0.0.1", "/ws?token=" + std::string(kToken));

  // Items sent before the host has taken the socket in go to no page; probe until one arrives.
  std::atomic<bool> arrived{false};
  std::thread prober([&] {
    for (int i = 0; i < 500 && !arrived; ++i) {
      channel->send(Json{{"probe", i}});
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  beast::flat_buffer buffer;
  bool probed = read_message(page, buffer, client_io, std::chrono::seconds(20));
  arrived = true;
  prober.join();
  ASSERT_TRUE(probed);
  // Messages are numbered from 1; the page is done with each probe's as it reads it.
  std::uint64_t received = 1;
  page.text(true);
  auto done_with = [&](std::uint64_t n) { page.write(asio::buffer(Json{{"taken", n}}.dump())); };
  done_with(received);

  // 64 MiB while the page reads nothing: the socket's buffers take a few MiB, the rest stays counted.
  constexpr std::size_t kChunk = 1 << 20;
  constexpr std::size_t kChunks = 64;
  std::vector<std::uint8_t> chunk(kChunk, 0x5a);
  for (std::size_t i = 0; i < kChunks; ++i) channel->send_bytes(chunk);
  // Once the host has handed on all it can (the count has not moved for half a second), what the
  // socket has not taken is still counted.
  std::size_t settled = channel->queued_bytes();
  int unchanged = 0;
  ASSERT_TRUE(eventually([&] {
    std::size_t now = channel->queued_bytes();
    unchanged = now == settled ? unchanged + 1 : 0;
    settled = now;
    return unchanged >= 25;
  }));
  EXPECT_GT(settled, kChunks * kChunk / 2) << "the count dropped before the page took the bytes";

  // The page reads everything and says nothing of the bytes (the later probes it is done with at
  // once): all of them stay counted. Each read waits for the next message (the limits only end a
  // hung test).
  std::vector<std::pair<std::uint64_t, std::size_t>> carried;  // each message's number and bytes
  std::size_t got = 0;
  while (got < kChunks * kChunk && received < 10'000) {
    buffer.consume(buffer.size());
    if (!read_message(page, buffer, client_io, std::chrono::seconds(20))) break;
    ++received;
    std::size_t bytes = 0;
    for (const auto& item : Json::parse(beast::buffers_to_string(buffer.data()))) {
      if (item.value("kind", "") != "bytes") continue;
      auto data = item["data"].get<std::string>();
      bytes += data.size() / 4 * 3 - (data.ends_with("==") ? 2 : data.ends_with("=") ? 1 : 0);
    }
    if (bytes == 0) {
      done_with(received);
    } else {
      carried.emplace_back(received, bytes);
      got += bytes;
    }
  }
  ASSERT_EQ(got, kChunks * kChunk);
  ASSERT_GT(carried.size(), 1u);
  EXPECT_TRUE(eventually([&] { return channel->queued_bytes() == kChunks * kChunk; })) << channel->queued_bytes();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(channel->queued_bytes(), kChunks * kChunk) << "the count dropped before the page was done";

  // Done with every message but the first, last to first: only the first's bytes stay counted.
  for (std::size_t i = carried.size() - 1; i > 0; --i) done_with(carried[i].first);
  EXPECT_TRUE(eventually([&] { return channel->queued_bytes() == carried[0].second; })) << channel->queued_bytes();
  // A page that goes releases what it held.
  page.close(websocket::close_code::normal);
  EXPECT_TRUE(eventually([&] { return channel->queued_bytes() == 0; }));
}

// The host reads a call's arguments as the window does: a member named twice is refused before any
// command could see either value.
TEST(TestHostCalls, ArgumentsWithARepeatedMemberAreRefused) {
  RunningHost running;
  namespace http = beast::http;
  auto post = [&](const std::string& body) {
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect({asio::ip::make_address("127.0.0.1"), running.port});
    http::request<http::string_body> req{http::verb::post, "/invoke/list_tags", 11};
    req.set(http::field::host, "127.0.0.1");
    req.set(http::field::authorization, "Bearer " + std::string(kToken));
    req.set(http::field::content_type, "application/json");
    req.body() = body;
    req.prepare_payload();
    http::write(socket, req);
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    http::read(socket, buffer, res);
    return std::to_string(res.result_int()) + " " + res.body();
  };
  EXPECT_EQ(post(R"({"teamId":"a","teamId":"b"})"), R"(400 "serialization error: duplicate key \"teamId\"")");
  EXPECT_EQ(post(R"({"filter":{"x":1,"x":2}})"), R"(400 "serialization error: duplicate key \"x\"")");
  EXPECT_EQ(post(R"({"teamId":"a"})"), R"(400 "the back end is not ready")") << "read, then refused for another reason";
}

// A caller gives up on a slow call (closes its connection) and the call answers later: the host
// writes the answer to no one, counts the request done and goes on answering calls.
TEST(TestHostCalls, AnAnswerAfterItsCallerGaveUpGoesToNoOne) {
  RunningHost running;
  AppState state;
  Dispatcher dispatcher(state, running.host);
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  dispatcher.add_task("gated", [opened](CommandContext&) -> Task<Json> {
    auto wait = [opened] { opened.wait(); };
    co_await run_blocking(std::move(wait));
    co_return "late";
  });
  dispatcher.add_main("echo", [](CommandContext& c) -> Json { return c.args.required<Json>("value"); });
  running.host.attach(dispatcher);
  namespace http = beast::http;
  auto request = [&](const std::string& command, const std::string& body) {
    http::request<http::string_body> req{http::verb::post, "/invoke/" + command, 11};
    req.set(http::field::host, "127.0.0.1");
    req.set(http::field::authorization, "Bearer " + std::string(kToken));
    req.set(http::field::content_type, "application/json");
    req.body() = body;
    req.prepare_payload();
    return req;
  };
  // Read on the host's own thread.
  auto open_requests = [&] {
    std::promise<std::size_t> count;
    asio::post(running.io, [&] { count.set_value(running.host.open_requests()); });
    return count.get_future().get();
  };
  asio::io_context io;
  {
    tcp::socket socket(io);
    socket.connect({asio::ip::make_address("127.0.0.1"), running.port});
    http::write(socket, request("gated", "{}"));
    ASSERT_TRUE(eventually([&] { return open_requests() == 1; }));
  }
  gate.set_value();
  EXPECT_TRUE(eventually([&] { return open_requests() == 0; })) << "the late answer was never counted done";
  tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), running.port});
  http::write(socket, request("echo", R"({"value":7})"));
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  http::read(socket, buffer, res);
  EXPECT_EQ(std::to_string(res.result_int()) + " " + res.body(), "200 7");
}
