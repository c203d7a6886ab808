// The relay sessions' own WebSocket framing: against a WebSocket library's server (upgrade,
// fragmented messages, pings, masked batches, the close handshake) and on malformed frames.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <string>
#include <vector>

#include "p2p/relay/channel.hpp"
#include "p2p/relay/upgrade.hpp"

using namespace spindlecrest;
using namespace spindlecrest::p2p::relay;
namespace beast = boost::beast;
using tcp = boost::asio::ip::tcp;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Delivers the error code as a value instead of throwing, for operations where an end or error is
// an expected result.
const auto kTuple = asio::as_tuple(asio::use_awaitable);

// The bytes depend on seed and index, wrapping at 256: filled(3, 1) is 1, 8, 15. Lost, shifted or
// swapped data therefore shows up in a comparison.
Bytes filled(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7);
  return b;
}

// A client's frame: `head`, a zero mask key, then `payload` zero bytes.
Bytes masked(std::initializer_list<std::uint8_t> head, std::size_t payload) {
  // `head` must already carry the mask bit and any extended length. With {0x82, 0x81} and a
  // payload of 1 the frame is 2 + 4 + 1 = 7 bytes. A zero key leaves the payload unchanged when it
  // is unmasked.
  Bytes b(head);
  b.insert(b.end(), {0, 0, 0, 0});
  b.resize(b.size() + payload);
  return b;
}

// Filled in by both coroutines, which run on one thread, and read once the io_context has stopped.
// `refusal` starts non-empty so that a client that never reaches its check fails the test.
struct Seen {
  std::vector<Bytes> client_got;
  std::vector<Bytes> server_got;
  int pongs = 0;
  bool client_closed = false;
  bool server_close_ok = false;
  std::string refusal = "not checked";
};

// Sends three messages with a ping after the first, reads three back, then closes. Both arguments
// are references and must outlive the coroutine.
Task<void> library_server(tcp::acceptor& acceptor, Seen& seen) {
  auto socket = co_await acceptor.async_accept(asio::use_awaitable);
  beast::websocket::stream<tcp::socket> ws(std::move(socket));
  ws.binary(true);
  // The library calls this while a read is in progress, so the pong is counted in the read loop
  // below.
  ws.control_callback([&](beast::websocket::frame_type kind, beast::string_view) {
    if (kind == beast::websocket::frame_type::pong) ++seen.pongs;
  });
  co_await ws.async_accept(asio::use_awaitable);
  // The temporary vector lives until the whole co_await expression ends, so the buffer stays valid
  // during the write.
  co_await ws.async_write(asio::buffer(filled(5, 1)), asio::use_awaitable);
  co_await ws.async_ping({}, asio::use_awaitable);
  // Written in 8-byte frames.
  ws.auto_fragment(true);
  // The 300 bytes below take 38 frames: 37 full ones and a last one of 4 bytes.
  ws.write_buffer_bytes(8);
  co_await ws.async_write(asio::buffer(filled(300, 2)), asio::use_awaitable);
  ws.auto_fragment(false);
  // Exactly the largest message the client's channel is set to accept.
  co_await ws.async_write(asio::buffer(filled(2048, 3)), asio::use_awaitable);
  for (int i = 0; i < 3; ++i) {
    beast::flat_buffer b;
    co_await ws.async_read(b, asio::use_awaitable);
    auto* p = static_cast<const std::uint8_t*>(b.data().data());
    seen.server_got.emplace_back(p, p + b.size());
  }
  // Completes without an error only if the client answers the close frame, so this also tests the
  // other side's reply.
  auto [ec] = co_await ws.async_close(beast::websocket::close_code::normal, kTuple);
  seen.server_close_ok = !ec;
}

Task<void> own_client(std::uint16_t port, Seen& seen) {
  tcp::socket socket(co_await asio::this_coro::executor);
  co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
  auto key = websocket_key();
  co_await beast::http::async_write(socket, upgrade_request("127.0.0.1", "/v1/relay", key), asio::use_awaitable);
  beast::flat_buffer buffer;
  beast::http::response_parser<beast::http::empty_body> parser;
  co_await beast::http::async_read(socket, buffer, parser, asio::use_awaitable);
  auto why = upgrade_refusal(parser.get(), key);
  seen.refusal = why.value_or("");
  Channel<tcp::socket>::Clock::time_point heard;
  Channel<tcp::socket> ch(socket, Side::Client, 2048, heard, nullptr);
  // The HTTP read may have taken in bytes after the response header. They already belong to the
  // first frames and would be lost if the channel didn't get them.
  ch.preload({static_cast<const std::uint8_t*>(buffer.data().data()), buffer.size()});
  for (int i = 0; i < 3; ++i) {
    auto in = co_await ch.next();
    // Ending early leaves `client_got` short, which the comparison in the test reports.
    if (in.end != ReadEnd::None) co_return;
    seen.client_got.emplace_back(in.message.begin(), in.message.end());
  }
  // The pong waits for this write, in front of the batch.
  std::vector<Message> batch{filled(1, 4), filled(126, 5), filled(2048, 6)};
  // One byte fits the short length field, 126 is the smallest size that needs the 16-bit one, and
  // 2048 is the limit.
  co_await ch.write(batch);
  auto last = co_await ch.next();
  seen.client_closed = last.end == ReadEnd::Closed;
  batch.clear();
  // The answer to the server's close is queued as a control frame. A write with an empty batch
  // sends it, and without it the server's close would not complete.
  if (ch.control_waiting()) co_await ch.write(batch);
}

}  // namespace

TEST(RelayFrames, SpeakWithAWebSocketLibrary) {
  asio::io_context io;
  // Port 0 lets the system choose a free port, which the client gets from local_endpoint().
  tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  Seen seen;
  asio::co_spawn(io, library_server(acceptor, seen), asio::detached);
  asio::co_spawn(io, own_client(acceptor.local_endpoint().port(), seen), asio::detached);
  // Returns early once both coroutines finish; the limit turns a hang into failed checks.
  io.run_for(std::chrono::seconds(10));
  EXPECT_EQ(seen.refusal, "");
  EXPECT_EQ(seen.client_got, (std::vector<Bytes>{filled(5, 1), filled(300, 2), filled(2048, 3)}));
  EXPECT_EQ(seen.pongs, 1);
  EXPECT_EQ(seen.server_got, (std::vector<Bytes>{filled(1, 4), filled(126, 5), filled(2048, 6)}));
  EXPECT_TRUE(seen.client_closed);
  EXPECT_TRUE(seen.server_close_ok);
}

// A server-side reader (client frames are masked, here with a zero key).
TEST(RelayFrames, MalformedFramesEndTheSession) {
  struct Case {
    const char* name;
    Bytes bytes;
    ReadEnd end;
  };
  // In the first byte 0x80 marks the final fragment, 0x70 covers the reserved bits, and the low
  // four bits are the opcode. In the second, 0x80 is the mask bit and the rest the length, where
  // 126 and 127 announce a 16-bit or 64-bit length. So 0xfe, 0x08, 0x01 means masked and 0x0801 =
  // 2,049 bytes.
  const std::vector<Case> cases = {
      {"unmasked", {0x82, 0x01, 0x00}, ReadEnd::BadFrame},
      {"a reserved bit", masked({0xc2, 0x81}, 1), ReadEnd::BadFrame},
      {"an unknown opcode", masked({0x83, 0x81}, 1), ReadEnd::BadFrame},
      {"a text message", masked({0x81, 0x81}, 1), ReadEnd::NotBinary},
      {"a continuation first", masked({0x80, 0x81}, 1), ReadEnd::BadFrame},
      {"a new message inside a fragmented one",
       [&] {
         auto b = masked({0x02, 0x81}, 1);
         auto c = masked({0x82, 0x81}, 1);
         b.insert(b.end(), c.begin(), c.end());
         return b;
       }(),
       ReadEnd::BadFrame},
      {"a fragmented ping", masked({0x09, 0x80}, 0), ReadEnd::BadFrame},
      {"a ping of 126 bytes", masked({0x89, 0xfe, 0x00, 0x7e}, 126), ReadEnd::BadFrame},
      {"2,049 bytes", masked({0x82, 0xfe, 0x08, 0x01}, 2049), ReadEnd::TooLarge},
      {"2,049 bytes in two fragments",
       [&] {
         // Each fragment is within 2,048 bytes alone; only the sum, 1,024 + 1,025 = 2,049, goes
         // over.
         auto b = masked({0x02, 0xfe, 0x04, 0x00}, 1024);
         auto c = masked({0x80, 0xfe, 0x04, 0x01}, 1025);
         b.insert(b.end(), c.begin(), c.end());
         return b;
       }(),
       ReadEnd::TooLarge},
      {"a length past 2^63 bytes", masked({0x82, 0xff, 0xff, 0, 0, 0, 0, 0, 0, 0}, 0), ReadEnd::TooLarge},
  };
  for (const auto& tc : cases) {
    // A new reader for each case, so no fragment state carries over.
    FrameReader reader(Side::Server, 2048);
    // One byte per read: a frame is judged as soon as its header is whole.
    FrameReader::Frame f;
    for (auto byte : tc.bytes) {
      // space() offers room, filled() says how much of it was used, and next() then judges what
      // has arrived. `Need` means that more bytes are wanted; any other kind ends the case.
      auto room = reader.space();
      room[0] = byte;
      reader.filled(1);
      f = reader.next();
      if (f.kind != FrameReader::Frame::Need) break;
    }
    EXPECT_EQ(f.kind, FrameReader::Frame::Fault) << tc.name;
    EXPECT_EQ(f.fault, tc.end) << tc.name;
  }
  // A client-side reader refuses a masked frame.
  FrameReader client(Side::Client, 2048);
  client.preload(masked({0x82, 0x81}, 1));
  EXPECT_EQ(client.next().fault, ReadEnd::BadFrame);
}

// A peer that pings without reading gets a bounded queue of pongs, and its messages still come.
TEST(RelayFrames, PingsWithoutReadingQueueBoundedAnswers) {
  using local = asio::local::stream_protocol;
  asio::io_context io;
  local::socket server(io), peer(io);
  asio::local::connect_pair(server, peer);
  // Each ping is 2 + 4 + 4 = 10 bytes, so 100,000 bytes arrive ahead of the one binary message.
  Bytes flood;
  for (int i = 0; i < 10000; ++i) {
    auto ping = masked({0x89, 0x84}, 4);
    flood.insert(flood.end(), ping.begin(), ping.end());
  }
  auto message = masked({0x82, 0x81}, 1);
  flood.insert(flood.end(), message.begin(), message.end());

  Channel<local::socket>::Clock::time_point heard;
  Channel<local::socket> ch(server, Side::Server, 2048, heard, nullptr);
  Bytes got;
  Bytes answered;
  auto run = [&]() -> Task<void> {
    // Nothing is written until this returns, so the answers to all the pings have to queue or be
    // dropped inside the channel.
    auto in = co_await ch.next();
    if (in.end == ReadEnd::None) got.assign(in.message.begin(), in.message.end());
    // With no messages to send, this writes only the queued pongs. The shutdown then gives the
    // peer an end of stream, which ends its loop.
    co_await ch.write({});
    server.shutdown(local::socket::shutdown_send);
  };
  auto send = [&]() -> Task<void> {
    // The peer reads nothing until the whole flood is written, so the channel has to keep reading
    // for the test to finish.
    co_await asio::async_write(peer, asio::buffer(flood), asio::use_awaitable);
    while (true) {
      std::uint8_t buf[4096];
      auto [ec, n] = co_await peer.async_read_some(asio::buffer(buf), kTuple);
      answered.insert(answered.end(), buf, buf + n);
      if (ec) break;
    }
  };
  asio::co_spawn(io, run(), asio::detached);
  asio::co_spawn(io, send(), asio::detached);
  io.run_for(std::chrono::seconds(10));

  EXPECT_EQ(got, Bytes{0});
  // Unmasked pongs of 4 bytes: 6 bytes each, as many as fit the bound and one more.
  EXPECT_GT(answered.size(), 0u);
  EXPECT_LE(answered.size(), kControlBytes + 6);
  EXPECT_EQ(answered.size() % 6, 0u);
  // 0x8a is a final pong frame.
  EXPECT_EQ(answered[0], 0x8a);
}
