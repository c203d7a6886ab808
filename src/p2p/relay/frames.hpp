// WebSocket framing (RFC 6455, no extensions) of a relay session after the upgrade. Frames are
// parsed in place from one large read buffer, so a read that brings many messages costs no
// further system call or hand-off; a writer frames a whole batch into one buffer.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace spindlecrest::p2p::relay {

// The side a reader or writer is on: clients mask what they send, servers never do.
enum class Side { Client, Server };

// Why reading a session ended.
enum class ReadEnd { None, Socket, Closed, TooLarge, BadFrame, NotBinary };

class FrameReader {
 public:
  FrameReader(Side side, std::size_t max_message);

  // Room for the next read; what is not parsed yet moves to the front first.
  std::span<std::uint8_t> space();
  void filled(std::size_t n);
  // Bytes read past the upgrade.
  void preload(std::span<const std::uint8_t> bytes);

  struct Frame {
    enum Kind { Need, Message, Ping, Pong, Close, Fault } kind = Need;
    // A whole binary message or a control frame's payload, valid until the next `space()`.
    std::span<const std::uint8_t> payload;
    ReadEnd fault = ReadEnd::None;
  };
  // The next complete message or control frame of the buffer; Need when none is complete.
  Frame next();

 private:
  Frame fail(ReadEnd why) { return {Frame::Fault, {}, why}; }

  Side side_;
  std::size_t max_;
  std::vector<std::uint8_t> buf_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  // A fragmented message so far.
  std::vector<std::uint8_t> partial_;
  bool in_message_ = false;
  bool partial_done_ = false;
};

enum class Opcode : std::uint8_t { Binary = 0x2, Close = 0x8, Ping = 0x9, Pong = 0xa };

class FrameWriter {
 public:
  explicit FrameWriter(Side side) : side_(side) {}
  // Appends one final frame; a client's is masked with a fresh key.
  void put(std::vector<std::uint8_t>& out, Opcode op, std::span<const std::uint8_t> payload);

 private:
  std::array<std::uint8_t, 4> next_mask();

  Side side_;
  std::vector<std::uint8_t> keys_;
  std::size_t used_ = 0;
};

// A fresh Sec-WebSocket-Key and the Sec-WebSocket-Accept a server answers to one.
std::string websocket_key();
std::string websocket_accept(std::string_view key);

}  // namespace spindlecrest::p2p::relay
