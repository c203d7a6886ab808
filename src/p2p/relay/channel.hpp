// A relay session's messages over its stream (TCP or TLS) after the WebSocket upgrade. One
// reader takes the messages a read brought one by one without another read or hand-off, and
// answers pings and a close; one writer sends the control frames that wait and a batch of
// messages in one write.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <functional>
#include <vector>

#include "core/runtime.hpp"
#include "p2p/relay/frames.hpp"
#include "p2p/relay/send_queue.hpp"

namespace spindlecrest::p2p::relay {

// What a writer takes from its queue for one write.
inline constexpr std::size_t kBatchBytes = 64 * 1024;
// Control frames that may wait for the writer: past this, a ping gets no pong of its own (a
// peer that pings without reading cannot grow the queue).
inline constexpr std::size_t kControlBytes = 4 * 1024;

template <class Stream>
class Channel {
 public:
  using Clock = std::chrono::steady_clock;

  // `heard` is set whenever bytes come in; `wake_writer` is called when a control frame waits.
  Channel(Stream& stream, Side side, std::size_t max_message, Clock::time_point& heard,
          std::function<void()> wake_writer)
      : stream_(stream), reader_(side, max_message), writer_(side), heard_(heard), wake_(std::move(wake_writer)) {}

  void preload(std::span<const std::uint8_t> bytes) { reader_.preload(bytes); }

  struct Read {
    ReadEnd end = ReadEnd::None;
    // Valid until the next call.
    std::span<const std::uint8_t> message;
  };

  // The next binary message. After a close frame the answer waits for the writer and Closed
  // is returned.
  Task<Read> next() {
    while (true) {
      auto f = reader_.next();
      switch (f.kind) {
        case FrameReader::Frame::Message: co_return Read{ReadEnd::None, f.payload};
        case FrameReader::Frame::Ping:
          if (control_.size() >= kControlBytes) continue;
          writer_.put(control_, Opcode::Pong, f.payload);
          if (wake_) wake_();
          continue;
        case FrameReader::Frame::Pong: continue;
        case FrameReader::Frame::Close:
          // The answer echoes the status code.
          writer_.put(control_, Opcode::Close, f.payload.first(f.payload.size() >= 2 ? 2 : 0));
          if (wake_) wake_();
          co_return Read{ReadEnd::Closed, {}};
        case FrameReader::Frame::Fault: co_return Read{f.fault, {}};
        case FrameReader::Frame::Need: break;
      }
      auto room = reader_.space();
      auto [ec, n] =
          co_await stream_.async_read_some(asio::buffer(room.data(), room.size()), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return Read{ReadEnd::Socket, {}};
      reader_.filled(n);
      heard_ = Clock::now();
    }
  }

  // Sends a message outside the writer's batches (before the writer runs).
  Task<bool> send(std::span<const std::uint8_t> message) {
    std::vector<std::uint8_t> out;
    writer_.put(out, Opcode::Binary, message);
    auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(out), asio::as_tuple(asio::use_awaitable));
    co_return !ec;
  }

  void ping() { writer_.put(control_, Opcode::Ping, {}); }
  bool control_waiting() const { return !control_.empty(); }

  // Writes the control frames that wait, then `batch` (one binary message each), in one write.
  // Only the writer calls this.
  Task<bool> write(const std::vector<Message>& batch) {
    out_.clear();
    out_.swap(control_);
    for (const auto& m : batch) writer_.put(out_, Opcode::Binary, m);
    auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(out_), asio::as_tuple(asio::use_awaitable));
    co_return !ec;
  }

 private:
  Stream& stream_;
  FrameReader reader_;
  FrameWriter writer_;
  Clock::time_point& heard_;
  std::function<void()> wake_;
  std::vector<std::uint8_t> control_;
  std::vector<std::uint8_t> out_;
};

}  // namespace spindlecrest::p2p::relay
