// One QUIC connection over ngtcp2: packets in and out, streams, closing. Every ngtcp2 call of the
// endpoint layer lives in quic_conn.cpp. Everything here runs on the endpoint's strand.
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "p2p/address_share.hpp"
#include "p2p/connection.hpp"
#include "p2p/tls.hpp"
#include "p2p/types.hpp"

struct ngtcp2_conn;

namespace spindlecrest::p2p {

namespace asio = boost::asio;
using Strand = asio::strand<asio::any_io_executor>;

class QuicConn;

// Where a connection's datagrams go: one of the endpoint's sockets or a packet path.
struct Route {
  std::size_t socket = static_cast<std::size_t>(-1);
  PacketPath* path = nullptr;
};

// The source of a datagram or connection from `address` on `route`.
inline Source source_of(const Route& route, const asio::ip::address& address) {
  return source_of(route.path != nullptr, address);
}

// What a connection needs of its endpoint.
class ConnHost {
 public:
  virtual ~ConnHost() = default;
  virtual Strand& strand() = 0;
  virtual const EndpointConfig& config() const = 0;
  virtual const TlsIdentity& tls() const = 0;
  virtual void send_datagram(const Route& route, const UdpAddr& to, const std::uint8_t* data, std::size_t size) = 0;
  // `size` bytes of datagrams `segment` bytes each, the last possibly shorter.
  virtual void send_datagrams(const Route& route, const UdpAddr& to, const std::uint8_t* data, std::size_t size,
                              std::size_t segment) = 0;
  virtual void register_cid(const std::string& cid, const std::shared_ptr<QuicConn>& conn) = 0;
  virtual void unregister_cid(const std::string& cid) = 0;
  // The handshake of an accepted connection finished; false refuses it.
  virtual bool admit(QuicConn& conn) = 0;
  // What an accepted connection asking to stand as trusted for `holder` stands as; for `own`
  // (the endpoint's own user) a trusted connection of another may be closed to make room.
  virtual Standing trusted_standing(const QuicConn& conn, const std::string& holder, bool own) = 0;
  // Whether the accepted connection may be kept out of the choice of what to close: fewer than
  // the limits are kept from its source and in all, or a keep held past its hold gives way.
  virtual bool may_keep(const QuicConn& conn) = 0;
  virtual void forget(const std::shared_ptr<QuicConn>& conn) = 0;
};

struct StreamState {
  std::int64_t id = -1;
  // Sending half: chunks stay put until the peer acknowledged them.
  std::deque<std::vector<std::uint8_t>> chunks;
  std::uint64_t chunks_base = 0;
  std::uint64_t queued = 0;
  std::uint64_t sent = 0;
  std::uint64_t acked = 0;
  bool fin_queued = false;
  bool fin_sent = false;
  bool write_shut = false;
  std::optional<std::uint64_t> stop_code;
  // Receiving half.
  std::vector<std::uint8_t> received;
  // What a waiting read takes at most (0 while nobody reads).
  std::size_t read_limit = 0;
  // Bytes of `received` the peer has been given flow-control credit for.
  std::size_t credited = 0;
  bool fin_received = false;
  bool read_shut = false;
  std::optional<std::uint64_t> reset_code;
  bool closed = false;
  bool wants_send() const {
    return !write_shut && !closed && !stop_code && (sent < queued || (fin_queued && !fin_sent));
  }
};

enum class Phase { Handshaking, Open, Closing, Draining, Ended };

class QuicConn : public std::enable_shared_from_this<QuicConn> {
 public:
  // A dial: nothing is sent until `start` is called.
  static std::shared_ptr<QuicConn> dial(std::shared_ptr<ConnHost> host, Route route, UdpAddr local, UdpAddr remote,
                                        NodeId expected, std::string alpn);
  // A new connection for a client's first packet, or nothing when it is not one. With
  // `original_dcid` the packet carried a Retry token that verified, naming the first packet's id.
  static std::shared_ptr<QuicConn> accept(std::shared_ptr<ConnHost> host, Route route, UdpAddr local, UdpAddr remote,
                                          const std::uint8_t* data, std::size_t size,
                                          const std::optional<std::string>& original_dcid = std::nullopt);
  ~QuicConn();
  QuicConn(const QuicConn&) = delete;
  QuicConn& operator=(const QuicConn&) = delete;

  void start();
  void receive(const std::uint8_t* data, std::size_t size);
  // Writes what is due; a full batch posts another flush.
  void flush();
  // Application close (code, reason) and the closing period; nothing when already ending.
  void close(std::uint64_t code, std::string reason);
  // Ends without a word to the peer.
  void abandon(std::string why);
  // Ends without a word and leaves the endpoint now, also during a closing period.
  void discard(std::string why);
  // Refuses an accepted connection with CONNECTION_REFUSED.
  void refuse();

  Phase phase() const { return phase_; }
  bool open() const { return phase_ == Phase::Open; }
  bool ended() const { return phase_ != Phase::Handshaking && phase_ != Phase::Open; }
  bool is_server() const { return server_; }
  Standing standing() const { return standing_; }
  // Trusted only while the holder has its share to spare and the trusted slots have room.
  void set_standing(Standing standing, std::string holder = {}, bool own = false);
  const std::string& holder() const { return holder_; }
  // Kept out of a full endpoint's choice of what to close for `span`: once in the connection's
  // life, while the endpoint has a kept slot to spare or one held past its `yields_after` to take.
  // `stop_keeping` ends it early.
  void keep_for(std::chrono::milliseconds span, std::chrono::milliseconds yields_after);
  // A kept connection stays kept for `span` from now and gives way no more.
  void hold_keep(std::chrono::milliseconds span);
  void stop_keeping();
  bool kept() const { return !ended() && std::chrono::steady_clock::now() < kept_until_; }
  // Kept, and past the time from which a newer keep may take its place.
  bool yields() const { return kept() && std::chrono::steady_clock::now() >= yields_at_; }
  std::chrono::steady_clock::time_point kept_since() const { return kept_since_; }
  std::chrono::steady_clock::time_point created() const { return created_; }
  const ConnectionEnd& end() const { return end_; }
  const std::optional<NodeId>& remote_id() const { return link_.check.seen; }
  const std::string& alpn() const { return alpn_; }
  const UdpAddr& remote() const { return remote_; }
  const Route& route() const { return route_; }
  Source source() const { return source_of(route_, remote_.address()); }
  // Set when the handshake failed because the peer is another node.
  bool pin_mismatch() const { return pin_mismatch_; }

  // Streams. open_stream returns nothing while the peer's stream limit is reached.
  std::optional<std::shared_ptr<StreamState>> open_stream();
  std::deque<std::shared_ptr<StreamState>>& incoming() { return incoming_; }
  // Copies the first bytes of `data` to the stream, a slice at a time while less than a few
  // slices wait to be sent, and returns how many it took.
  std::size_t queue_data(StreamState& s, ByteView data);
  void queue_fin(StreamState& s);
  void consumed(StreamState& s, std::size_t bytes);
  void shutdown_write(StreamState& s, std::uint64_t code);
  void shutdown_read(StreamState& s, std::uint64_t code);
  std::vector<std::uint8_t> export_key(std::string_view label, ByteView context, std::size_t length);

  // Wakes every waiter of this connection (and the dial watching it) once the current handler
  // is done; several calls meanwhile wake them once.
  void notify();
  asio::steady_timer& events() { return events_; }
  void watch(std::weak_ptr<asio::steady_timer> watcher) { watcher_ = std::move(watcher); }

  // ngtcp2 callbacks.
  int on_stream_data(std::int64_t id, bool fin, const std::uint8_t* data, std::size_t size);
  int on_acked(std::int64_t id, std::uint64_t offset, std::uint64_t size);
  int on_stream_open(std::int64_t id);
  int on_stream_close(std::int64_t id, std::uint64_t code, bool has_code);
  int on_stream_reset(std::int64_t id, std::uint64_t code);
  int on_stop_sending(std::int64_t id, std::uint64_t code);
  int on_handshake_done();
  int on_new_cid(std::uint8_t* cid, std::size_t size, std::uint8_t* token);
  void on_remove_cid(const std::uint8_t* cid, std::size_t size);
  ngtcp2_conn* raw() { return conn_; }
  Strand& strand() { return host_->strand(); }

 private:
  QuicConn(std::shared_ptr<ConnHost> host, bool server, Route route, UdpAddr local, UdpAddr remote);
  void init_tls(const std::vector<std::string>& alpns);
  void after_io();
  void arm_timer();
  void on_timer();
  void fail(int liberr);
  void close_transport(std::uint64_t error, std::string text);
  void finish(Phase phase, ConnectionEnd end);
  void schedule_removal();
  void remove();
  std::uint64_t closing_period_ns();
  void send_packet(const std::uint8_t* data, std::size_t size);
  // Writes and keeps the CONNECTION_CLOSE for an ngtcp2_connection_close_error.
  void send_close(const void* error);
  std::shared_ptr<StreamState> stream(std::int64_t id);
  std::string describe_peer_close();
  std::string describe_tls_failure(bool received);

  std::shared_ptr<ConnHost> host_;
  bool server_;
  Route route_;
  UdpAddr local_;
  UdpAddr remote_;
  ngtcp2_conn* conn_ = nullptr;
  gnutls_session_t session_ = nullptr;
  TlsLink link_;
  std::string alpn_;
  Phase phase_ = Phase::Handshaking;
  Standing standing_ = Standing::Newcomer;
  std::string holder_;
  std::chrono::steady_clock::time_point created_ = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point kept_since_{};
  std::chrono::steady_clock::time_point kept_until_{};
  std::chrono::steady_clock::time_point yields_at_{};
  bool keep_spent_ = false;
  bool connected_event_ = false;
  bool pin_mismatch_ = false;
  bool flush_posted_ = false;
  bool notify_posted_ = false;
  bool removal_scheduled_ = false;
  bool removed_ = false;
  bool timer_armed_ = false;
  std::uint64_t armed_at_ = 0;
  ConnectionEnd end_;
  std::string close_reason_;
  std::vector<std::uint8_t> close_packet_;
  std::uint64_t close_resends_ = 0;
  std::map<std::int64_t, std::shared_ptr<StreamState>> streams_;
  std::deque<std::shared_ptr<StreamState>> incoming_;
  std::vector<std::string> cids_;
  asio::steady_timer timer_;
  asio::steady_timer events_;
  std::weak_ptr<asio::steady_timer> watcher_;
  std::size_t round_robin_ = 0;
  std::vector<std::uint8_t> batch_;
  // Acknowledged slice buffers, reused by the next slices (no new pages to fault in).
  std::vector<std::vector<std::uint8_t>> spare_slices_;
};

// The destination connection id of a datagram as a map key, or nothing when it does not parse.
std::optional<std::string> datagram_dcid(const std::uint8_t* data, std::size_t size);

// A datagram that closes a client's first attempt with CONNECTION_REFUSED (or, for a Retry token
// that does not verify, INVALID_TOKEN) before any state exists.
std::vector<std::uint8_t> refusal_for(const std::uint8_t* data, std::size_t size, bool bad_token = false);

// What a datagram without a connection says about the client that sent it.
struct FirstPacket {
  // A client's first packet at all.
  bool initial = false;
  // It carries a Retry token that does not verify here (forged, expired or from another address).
  bool bad_token = false;
  // Set when its Retry token verifies, so its source address is proven: the id its very first
  // packet was sent to.
  std::optional<std::string> original_dcid;
};
FirstPacket read_first_packet(const std::uint8_t* data, std::size_t size, const UdpAddr& from, ByteView secret,
                              Ms token_life);
// A Retry for a client's first packet: its next Initial carries a token only `from` can echo.
std::vector<std::uint8_t> retry_for(const std::uint8_t* data, std::size_t size, const UdpAddr& from, ByteView secret);

inline constexpr std::size_t kCidLength = 16;
inline constexpr std::size_t kMaxDatagram = 1452;

}  // namespace spindlecrest::p2p
