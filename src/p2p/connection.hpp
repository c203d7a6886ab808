// A connection to a peer node and its bidirectional streams. Every operation may be called from
// any executor; it runs on the owning endpoint's strand. A dropped connection handle closes the
// connection with code 0; a dropped stream half that was not finished (or not read to its end)
// is reset (or stopped).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/runtime.hpp"
#include "p2p/address_share.hpp"
#include "p2p/types.hpp"

namespace spindlecrest::p2p {

class QuicConn;
struct StreamState;

// What a connection the device refused, or closed to make room, ends with.
inline constexpr std::string_view kRefusedText = "the device refused the connection";

// Why a connection ended.
struct ConnectionEnd {
  bool by_peer = false;
  // An application close carries its code and reason; a transport end has no code here.
  std::optional<std::uint64_t> code;
  std::string reason;
  // What a failed operation on the connection says.
  std::string text;
  // The peer refused the connection, or closed it to make room for another.
  bool refused = false;
};

class SendStream {
 public:
  SendStream() = default;
  SendStream(std::shared_ptr<QuicConn> conn, std::shared_ptr<StreamState> state);
  SendStream(SendStream&&) noexcept = default;
  SendStream& operator=(SendStream&& other) noexcept;
  ~SendStream();

  // Returns once every byte was handed to the transport (flow control holds it back).
  Task<void> write_all(ByteView data);
  Task<void> finish();
  // Waits until the peer acknowledged everything written and the end.
  Task<void> delivered();
  // Resets the stream with `code`.
  void reset(std::uint64_t code = 0);

 private:
  void release();
  std::shared_ptr<QuicConn> conn_;
  std::shared_ptr<StreamState> state_;
};

class RecvStream {
 public:
  RecvStream() = default;
  RecvStream(std::shared_ptr<QuicConn> conn, std::shared_ptr<StreamState> state);
  RecvStream(RecvStream&&) noexcept = default;
  RecvStream& operator=(RecvStream&& other) noexcept;
  ~RecvStream();

  // Everything up to the end, at most `limit` bytes; more fails with "stream too long" and stops
  // the peer's sending.
  Task<std::vector<std::uint8_t>> read_to_end(std::size_t limit);
  void stop(std::uint64_t code = 0);

 private:
  void release();
  std::shared_ptr<QuicConn> conn_;
  std::shared_ptr<StreamState> state_;
};

using BiStream = std::pair<SendStream, RecvStream>;

class Connection {
 public:
  Connection() = default;
  explicit Connection(std::shared_ptr<QuicConn> conn);

  NodeId remote_node_id() const { return remote_; }
  const std::string& alpn() const { return alpn_; }
  UdpAddr remote_address() const;
  // True when the datagrams go over one of the endpoint's UDP sockets, so that the remote
  // address is where the peer's socket is; false over a relay or another packet path.
  bool direct() const;
  // The source the connection's budgets are kept under (`Source`).
  Source source() const;
  explicit operator bool() const { return owner_ != nullptr; }

  Task<BiStream> open_bi();
  Task<BiStream> accept_bi();
  // Closes with an application error code and reason; answers the peer for a short while after.
  void close(std::uint64_t code, std::string reason);
  // Sets how the endpoint treats an accepted connection when its slots run short; `holder` is
  // whom a trusted connection counts against, `own` says it is a device of the endpoint's own user.
  void set_standing(Standing standing, std::string holder = {}, bool own = false);
  // Keeps an accepted connection out of a full endpoint's choice of what to close for `span`, the
  // bounded time of an exchange it runs: once in its life, and only while fewer than the
  // endpoint's limits are kept (from its source and in all); otherwise nothing changes. A keep
  // held for `yields_after` gives way to a newer one when those limits are reached.
  void keep_for(std::chrono::milliseconds span,
                std::chrono::milliseconds yields_after = std::chrono::milliseconds::max());
  // The exchange is past its point of no return (a grant decided): a kept connection stays kept
  // for `span` from now and gives way no more; one not kept stays as it is.
  void hold_keep(std::chrono::milliseconds span);
  // The exchange is over: the connection may be closed for a newcomer again.
  void stop_keeping();
  // Waits until the connection ended and says why.
  Task<ConnectionEnd> closed();
  // Why the connection ended; nothing while it is open.
  Task<std::optional<ConnectionEnd>> ended();
  // TLS exporter (RFC 8446 7.5), the same bytes at both ends of one connection.
  Task<std::vector<std::uint8_t>> export_keying_material(std::string_view label, ByteView context, std::size_t length);

 private:
  struct Owner;
  std::shared_ptr<Owner> owner_;
  NodeId remote_;
  std::string alpn_;
};

}  // namespace spindlecrest::p2p
