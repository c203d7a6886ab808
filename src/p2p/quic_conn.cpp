/*
 * Runs one QUIC connection on ngtcp2 with GnuTLS, from dial or accept to removal. Received
 * datagrams enter through receive, where ngtcp2 calls back into the on_ methods; these update
 * stream states and wake waiters through notify. Outgoing bytes wait in a stream's chunks until
 * flush packs them into packets, and a timer runs flush again when ngtcp2 has something due.
 * Failures and closes pass through finish, which marks the streams closed and schedules remove.
 * Nothing here is locked: timers and posted work run on the host's strand, so callers must be on
 * it too.
 */
#include "p2p/quic_conn.hpp"

#include <fmt/format.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <boost/asio/post.hpp>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <utility>

#include <sys/mman.h>

#include "core/app_error.hpp"

namespace spindlecrest::p2p {

namespace {

constexpr std::size_t kMaxBatch = 64;
// In bytes; it bounds both the reason that close sends and how much of a peer's reason is shown.
constexpr std::size_t kMaxReason = 256;
// A long write is copied a slice at a time, while less than kWriteAhead waits to be sent: the copy
// overlaps sending and a stream holds little more than what is in flight.
constexpr std::size_t kWriteSlice = 256 * 1024;
// 1 MiB. The test comes before a slice is taken, so the unsent part can reach just under 1.25 MiB.
constexpr std::size_t kWriteAhead = 4 * kWriteSlice;
constexpr std::size_t kSpareSlices = 8;
// A stream longer than this is read into one buffer of the reader's limit (at most kReserveMost):
// its pages are only touched as bytes arrive, and nothing is copied again as it grows.
constexpr std::size_t kReserveFrom = 1024 * 1024;
constexpr std::size_t kReserveMost = 64 * 1024 * 1024;

// A steady clock, so setting the system time moves no deadline. Connections, timers and Retry
// tokens share it, and times from another clock must not be mixed in.
ngtcp2_tstamp now_ns() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

std::uint64_t ns(Ms ms) { return static_cast<std::uint64_t>(ms.count()) * NGTCP2_MILLISECONDS; }

QuicConn* self(void* user_data) { return static_cast<QuicConn*>(user_data); }

void rand_cb(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) { random_bytes({dest, len}); }

int recv_stream_data_cb(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t, const std::uint8_t* data,
                        std::size_t len, void* user, void*) {
  return self(user)->on_stream_data(id, (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0, data, len);
}
int acked_cb(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t len, void* user, void*) {
  return self(user)->on_acked(id, offset, len);
}
int stream_open_cb(ngtcp2_conn*, std::int64_t id, void* user) { return self(user)->on_stream_open(id); }
int stream_close_cb(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t code, void* user, void*) {
  return self(user)->on_stream_close(id, code, (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) != 0);
}
int stream_reset_cb(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t code, void* user, void*) {
  return self(user)->on_stream_reset(id, code);
}
int stop_sending_cb(ngtcp2_conn*, std::int64_t id, std::uint64_t code, void* user, void*) {
  return self(user)->on_stop_sending(id, code);
}
int extend_cb(ngtcp2_conn*, std::int64_t, std::uint64_t, void* user, void*) {
  self(user)->notify();
  return 0;
}
// The peer allows more streams: wakes those for whom open_stream returned nothing, so that they
// can try again.
int extend_streams_cb(ngtcp2_conn*, std::uint64_t, void* user) {
  self(user)->notify();
  return 0;
}
int handshake_completed_cb(ngtcp2_conn* conn, void* user) {
  // The dialler waits for confirmation: completion comes before the acceptor checked its key.
  if (!ngtcp2_conn_is_server(conn)) return 0;
  return self(user)->on_handshake_done();
}
int handshake_confirmed_cb(ngtcp2_conn* conn, void* user) {
  if (ngtcp2_conn_is_server(conn)) return 0;
  return self(user)->on_handshake_done();
}
int new_cid_cb(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t len, void* user) {
  cid->datalen = len;
  return self(user)->on_new_cid(cid->data, len, token);
}
int remove_cid_cb(ngtcp2_conn*, const ngtcp2_cid* cid, void* user) {
  self(user)->on_remove_cid(cid->data, cid->datalen);
  return 0;
}

ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) { return static_cast<QuicConn*>(ref->user_data)->raw(); }

ngtcp2_callbacks callbacks(bool server) {
  ngtcp2_callbacks cb{};
  if (server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = rand_cb;
  cb.get_new_connection_id = new_cid_cb;
  cb.remove_connection_id = remove_cid_cb;
  cb.recv_stream_data = recv_stream_data_cb;
  cb.acked_stream_data_offset = acked_cb;
  cb.stream_open = stream_open_cb;
  cb.stream_close = stream_close_cb;
  cb.stream_reset = stream_reset_cb;
  cb.stream_stop_sending = stop_sending_cb;
  cb.extend_max_stream_data = extend_cb;
  cb.extend_max_local_streams_bidi = extend_streams_cb;
  cb.handshake_completed = handshake_completed_cb;
  cb.handshake_confirmed = handshake_confirmed_cb;
  return cb;
}

struct SockAddr {
  sockaddr_storage storage{};
  socklen_t len = 0;
  explicit SockAddr(const UdpAddr& a) {
    len = static_cast<socklen_t>(a.size());
    std::memcpy(&storage, a.data(), a.size());
  }
};

// The path points into the box's own two addresses, so a box must outlive the call it is passed to
// and must not be copied or moved.
struct PathBox {
  SockAddr local;
  SockAddr remote;
  ngtcp2_path path{};
  PathBox(const UdpAddr& l, const UdpAddr& r) : local(l), remote(r) {
    path.local.addr = reinterpret_cast<sockaddr*>(&local.storage);
    path.local.addrlen = local.len;
    path.remote.addr = reinterpret_cast<sockaddr*>(&remote.storage);
    path.remote.addrlen = remote.len;
  }
};

void fill_settings(ngtcp2_settings& settings, ngtcp2_transport_params& params, const EndpointConfig& config) {
  ngtcp2_settings_default(&settings);
  settings.initial_ts = now_ns();
  settings.max_tx_udp_payload_size = kMaxDatagram;
  settings.no_tx_udp_payload_size_shaping = 0;
  // Without path MTU discovery no probes are sent to find a larger size; kMaxDatagram stays the
  // cap, and it is also the size of the buffers that flush and send_close hand to ngtcp2.
  settings.no_pmtud = 1;
  settings.handshake_timeout = ns(config.timings.handshake);
  // How far ngtcp2 may widen the receive windows by itself; the starting sizes are the configured
  // limits further down.
  settings.max_window = 32 * 1024 * 1024;
  settings.max_stream_window = 16 * 1024 * 1024;
  // An acknowledgement every eight packets rather than two: a quarter of the packets back.
  settings.ack_thresh = 8;
  // CUBIC and Reno stop growing the window at about three times rate x minimum round trip, which
  // on a fast path is smaller than what two batching endpoints keep in flight; BBR2 counts the
  // acknowledgements that arrive in batches.
  settings.cc_algo = NGTCP2_CC_ALGO_BBR2;
  ngtcp2_transport_params_default(&params);
  params.initial_max_streams_bidi = config.limits.peer_streams;
  params.initial_max_streams_uni = 0;
  params.initial_max_stream_data_bidi_local = config.limits.stream_window;
  params.initial_max_stream_data_bidi_remote = config.limits.stream_window;
  params.initial_max_data = config.limits.connection_window;
  params.max_idle_timeout = ns(config.timings.idle);
  // Asks the peer to stay on its path, as receive and flush use the two addresses given at
  // construction for the whole connection.
  params.disable_active_migration = 1;
  params.active_connection_id_limit = 4;
}

std::string printable(const std::uint8_t* data, std::size_t size) {
  std::string out;
  for (std::size_t i = 0; i < size && i < kMaxReason; ++i) {
    char c = static_cast<char>(data[i]);
    out.push_back(c >= 0x20 && c < 0x7f ? c : '?');
  }
  return out;
}

// Large pages for the whole 2 MiB blocks of a big receive buffer: a handful of faults instead of
// one per 4 KiB as the bytes arrive.
void advise_large_pages(std::vector<std::uint8_t>& buffer) {
  constexpr std::uintptr_t kLarge = 2 * 1024 * 1024;
  auto begin = reinterpret_cast<std::uintptr_t>(buffer.data());
  // Rounds the start up and the end down to whole blocks. A buffer at 3 MiB with 8 MiB of capacity
  // ends at 11 MiB, so 4 to 10 MiB is advised, three blocks; one without a whole block is left
  // alone. The advice may be declined without harm, hence the ignored result.
  auto from = (begin + kLarge - 1) & ~(kLarge - 1);
  auto to = (begin + buffer.capacity()) & ~(kLarge - 1);
  if (to > from) madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
}

// The id's raw bytes, zero bytes included, as a map key. Registration and datagram_dcid both use
// this form, so a lookup matches.
std::string cid_key(const std::uint8_t* data, std::size_t size) { return {reinterpret_cast<const char*>(data), size}; }

}  // namespace

QuicConn::QuicConn(std::shared_ptr<ConnHost> host, bool server, Route route, UdpAddr local, UdpAddr remote)
    : host_(std::move(host)),
      server_(server),
      route_(route),
      local_(local),
      remote_(remote),
      timer_(host_->strand()),
      events_(host_->strand()) {
  // This timer is not meant to expire: waiters sleep on it and notify wakes them by cancelling it.
  events_.expires_at(asio::steady_timer::time_point::max());
  link_.ref.get_conn = get_conn;
  link_.ref.user_data = this;
}

QuicConn::~QuicConn() {
  // Either pointer can still be null when dial or accept gave up halfway. The connection goes
  // first, as it holds the session as its TLS handle.
  if (conn_ != nullptr) ngtcp2_conn_del(conn_);
  if (session_ != nullptr) gnutls_deinit(session_);
}

// Needs conn_ to exist already, because the session is attached to it. The link carries a pointer
// back to this object, through which the crypto helpers find the connection during the handshake.
void QuicConn::init_tls(const std::vector<std::string>& alpns) {
  session_ = host_->tls().new_session(server_, alpns, &link_);
  ngtcp2_conn_set_tls_native_handle(conn_, session_);
  ngtcp2_conn_set_keep_alive_timeout(conn_, ns(host_->config().timings.keep_alive));
}

std::shared_ptr<QuicConn> QuicConn::dial(std::shared_ptr<ConnHost> host, Route route, UdpAddr local, UdpAddr remote,
                                         NodeId expected, std::string alpn) {
  std::shared_ptr<QuicConn> c(new QuicConn(host, false, route, local, remote));
  // Set before the TLS session is made, so the wanted id is in place when the peer's certificate
  // arrives; fail compares the two to recognise a wrong device.
  c->link_.check.expected = expected;
  c->alpn_ = std::move(alpn);
  ngtcp2_cid dcid, scid;
  dcid.datalen = kCidLength;
  // A dialler has to invent the first destination id, since it knows none of the acceptor's yet.
  // Only scid is registered below, because that is the id the replies are addressed to.
  random_bytes({dcid.data, dcid.datalen});
  scid.datalen = kCidLength;
  random_bytes({scid.data, scid.datalen});
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  fill_settings(settings, params, host->config());
  PathBox path(local, remote);
  auto cb = callbacks(false);
  int rv = ngtcp2_conn_client_new(&c->conn_, &dcid, &scid, &path.path, NGTCP2_PROTO_VER_V1, &cb, &settings, &params,
                                  nullptr, c.get());
  if (rv != 0) throw AppError::net(fmt::format("could not start a connection: {}", ngtcp2_strerror(rv)));
  c->init_tls({c->alpn_});
  c->cids_.push_back(cid_key(scid.data, scid.datalen));
  host->register_cid(c->cids_.back(), c);
  return c;
}

std::shared_ptr<QuicConn> QuicConn::accept(std::shared_ptr<ConnHost> host, Route route, UdpAddr local, UdpAddr remote,
                                           const std::uint8_t* data, std::size_t size,
                                           const std::optional<std::string>& original_dcid) {
  ngtcp2_pkt_hd hd;
  // Only the header is parsed here: the datagram still has to be passed to receive. Anything that
  // cannot open a connection gives null.
  if (ngtcp2_accept(&hd, data, size) != 0) return nullptr;
  std::shared_ptr<QuicConn> c(new QuicConn(host, true, route, local, remote));
  ngtcp2_cid scid;
  scid.datalen = kCidLength;
  random_bytes({scid.data, scid.datalen});
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  fill_settings(settings, params, host->config());
  params.original_dcid = hd.dcid;
  // After a Retry the dialler addresses the id the Retry gave it, so hd.dcid is that one and the
  // dialler's first id comes from the token. Both go back as transport parameters, and a dialler
  // that finds they differ from what it saw gives up the connection.
  if (original_dcid) {
    if (original_dcid->size() > NGTCP2_MAX_CIDLEN) return nullptr;
    ngtcp2_cid_init(&params.original_dcid, reinterpret_cast<const std::uint8_t*>(original_dcid->data()),
                    original_dcid->size());
    params.retry_scid = hd.dcid;
    params.retry_scid_present = 1;
    settings.token = hd.token;
  }
  PathBox path(local, remote);
  auto cb = callbacks(true);
  int rv = ngtcp2_conn_server_new(&c->conn_, &hd.scid, &scid, &path.path, hd.version, &cb, &settings, &params, nullptr,
                                  c.get());
  if (rv != 0) return nullptr;
  c->init_tls(host->config().alpns);
  c->cids_.push_back(cid_key(scid.data, scid.datalen));
  // The dialler keeps using its invented id until it has heard this end's own, so packets for
  // either one must lead here.
  c->cids_.push_back(cid_key(hd.dcid.data, hd.dcid.datalen));
  for (const auto& cid : c->cids_) host->register_cid(cid, c);
  return c;
}

void QuicConn::start() { flush(); }

// Wakes everyone waiting on events_ and the watcher, without saying what changed: a waiter has to
// look at the state again and may have to wait once more.
void QuicConn::notify() {
  // Waiters resume once after what is running now (a whole receive batch), not once per packet.
  if (std::exchange(notify_posted_, true)) return;
  asio::post(host_->strand(), [self = shared_from_this()] {
    self->notify_posted_ = false;
    self->events_.cancel();
    if (auto w = self->watcher_.lock()) w->cancel();
  });
}

std::shared_ptr<StreamState> QuicConn::stream(std::int64_t id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second;
}

// Appends the bytes but returns no credit for them. That happens in consumed once they are read,
// so a slow reader holds the peer back through the flow-control windows.
int QuicConn::on_stream_data(std::int64_t id, bool fin, const std::uint8_t* data, std::size_t size) {
  auto s = stream(id);
  if (!s) return 0;
  if (s->read_shut) {
    // Nobody reads it any more: give the credit straight back.
    ngtcp2_conn_extend_max_offset(conn_, size);
    return 0;
  }
  std::size_t need = s->received.size() + size;
  // With a read_limit of 8 MiB, the packet that takes the stream past 1 MiB reserves all 8 MiB at
  // once. With a limit of 512 KiB both size tests cannot hold, and the vector grows as usual. The
  // limit only steers the reservation: bytes beyond it are still appended.
  if (need > s->received.capacity() && need > kReserveFrom && need <= s->read_limit) {
    s->received.reserve(std::max(need, std::min(s->read_limit, kReserveMost)));
    advise_large_pages(s->received);
  }
  s->received.insert(s->received.end(), data, data + size);
  if (fin) s->fin_received = true;
  notify();
  return 0;
}

// Frees sent data. ngtcp2 keeps pointers into the chunks for retransmission, so a chunk must stay
// unchanged in memory until all of it is acknowledged. With two chunks of 256 KiB and 300 KiB
// acknowledged, the first goes, chunks_base becomes 256 KiB and the second stays whole.
int QuicConn::on_acked(std::int64_t id, std::uint64_t offset, std::uint64_t size) {
  auto s = stream(id);
  if (!s) return 0;
  s->acked = std::max(s->acked, offset + size);
  while (!s->chunks.empty() && s->chunks_base + s->chunks.front().size() <= s->acked) {
    s->chunks_base += s->chunks.front().size();
    // Only buffers of full slice size are worth keeping for queue_data; the others are freed, as
    // are those beyond kSpareSlices.
    if (s->chunks.front().capacity() >= kWriteSlice && spare_slices_.size() < kSpareSlices)
      spare_slices_.push_back(std::move(s->chunks.front()));
    s->chunks.pop_front();
  }
  notify();
  return 0;
}

int QuicConn::on_stream_open(std::int64_t id) {
  if (!ngtcp2_is_bidi_stream(id)) return 0;
  auto s = std::make_shared<StreamState>();
  s->id = id;
  streams_[id] = s;
  incoming_.push_back(s);
  notify();
  return 0;
}

int QuicConn::on_stream_close(std::int64_t id, std::uint64_t code, bool has_code) {
  auto s = stream(id);
  if (s) {
    // Readers and writers share the state, so it outlives its entry in streams_ and the bytes
    // already received can still be read.
    s->closed = true;
    // A stream whose end had arrived is complete, so a late code does not turn it into a reset
    // one; a code recorded earlier also stays.
    if (has_code && code != 0 && !s->fin_received && !s->reset_code) s->reset_code = code;
    // The code counts against the sending half only if this end had not shut it and something was
    // unfinished. With 1000 bytes queued, 600 acknowledged and code 7, stop_code becomes 7; with
    // the end sent and all 1000 acknowledged it stays unset.
    if (has_code && !s->write_shut && !(s->fin_sent && s->acked >= s->queued) && !s->stop_code) s->stop_code = code;
    streams_.erase(id);
  }
  // Gives the peer one new stream for the one that ended, which makes peer_streams a limit on
  // streams open at once rather than on their total.
  if (!ngtcp2_conn_is_local_stream(conn_, id)) ngtcp2_conn_extend_max_streams_bidi(conn_, 1);
  notify();
  return 0;
}

int QuicConn::on_stream_reset(std::int64_t id, std::uint64_t code) {
  if (auto s = stream(id)) {
    s->reset_code = code;
    notify();
  }
  return 0;
}

int QuicConn::on_stop_sending(std::int64_t, std::uint64_t) {
  // Called for this end's own stop; a peer's STOP_SENDING shows as a shut sending half.
  return 0;
}

// Only takes notes, as it runs inside an ngtcp2 call, where writing a close packet is not allowed.
// after_io acts on them once that call has returned.
int QuicConn::on_handshake_done() {
  alpn_ = selected_alpn(session_);
  connected_event_ = true;
  return 0;
}

// Registered at once, before the peer can learn the id, so that the first packet addressed to it
// finds this connection.
int QuicConn::on_new_cid(std::uint8_t* cid, std::size_t size, std::uint8_t* token) {
  random_bytes({cid, size});
  random_bytes({token, NGTCP2_STATELESS_RESET_TOKENLEN});
  cids_.push_back(cid_key(cid, size));
  host_->register_cid(cids_.back(), shared_from_this());
  return 0;
}

void QuicConn::on_remove_cid(const std::uint8_t* cid, std::size_t size) {
  auto key = cid_key(cid, size);
  host_->unregister_cid(key);
  cids_.erase(std::remove(cids_.begin(), cids_.end(), key), cids_.end());
}

// Feeds one datagram to ngtcp2. On success nothing is sent from here: acknowledgements and replies
// wait for the next flush, so several packets can be read before one round of sending.
void QuicConn::receive(const std::uint8_t* data, std::size_t size) {
  if (phase_ == Phase::Closing) {
    // Answer a peer that did not hear the close, a few times at most.
    if (!close_packet_.empty() && close_resends_++ < 16) send_packet(close_packet_.data(), close_packet_.size());
    return;
  }
  if (ended()) return;
  PathBox path(local_, remote_);
  ngtcp2_pkt_info pi{};
  int rv = ngtcp2_conn_read_pkt(conn_, &path.path, &pi, data, size, now_ns());
  if (rv != 0) {
    fail(rv);
    return;
  }
  after_io();
}

void QuicConn::after_io() {
  if (connected_event_ && phase_ == Phase::Handshaking) {
    connected_event_ = false;
    // A finished handshake is not enough: a peer id must have been seen and a protocol agreed
    // before the connection may open.
    if (!link_.check.seen || alpn_.empty()) {
      close_transport(NGTCP2_PROTOCOL_VIOLATION, "the handshake ended without a verified peer");
      return;
    }
    // The host decides before the phase changes, so a connection it turns away is at no time Open.
    if (server_ && !host_->admit(*this)) {
      refuse();
      return;
    }
    phase_ = Phase::Open;
    notify();
  }
}

std::string QuicConn::describe_tls_failure(bool received) {
  std::uint8_t alert = 0;
  if (received) {
    ngtcp2_connection_close_error ccerr;
    ngtcp2_conn_get_connection_close_error(conn_, &ccerr);
    // A TLS alert travels as a transport error with the alert number added to 0x100: error 0x178
    // is alert 0x78, or 120, which is "no application protocol".
    alert = static_cast<std::uint8_t>(ccerr.error_code - NGTCP2_CRYPTO_ERROR);
  } else {
    alert = ngtcp2_conn_get_tls_alert(conn_);
  }
  // This end's own finding comes first, since it is more exact than an alert number.
  if (!link_.check.failure.empty()) return link_.check.failure;
  if (alert == GNUTLS_A_NO_APPLICATION_PROTOCOL)
    return server_ ? "the device speaks none of this node's protocols" : "the device does not speak " + alpn_;
  if (received) return "the device refused this node's certificate";
  return fmt::format("the TLS handshake failed (alert {})", alert);
}

// Besides returning the text this fills in end_, from which fail then builds the final
// ConnectionEnd.
std::string QuicConn::describe_peer_close() {
  ngtcp2_connection_close_error ccerr;
  ngtcp2_conn_get_connection_close_error(conn_, &ccerr);
  std::string reason = printable(ccerr.reason, ccerr.reasonlen);
  end_.by_peer = true;
  end_.reason = reason;
  // Sorted out first because application codes are a number space of their own: an application's
  // error 2 must not be taken for the transport's CONNECTION_REFUSED, which is also 2.
  if (ccerr.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION) {
    end_.code = ccerr.error_code;
    return fmt::format("connection closed by peer: error {}: {}", ccerr.error_code, reason);
  }
  if (ccerr.error_code == NGTCP2_CONNECTION_REFUSED) {
    end_.refused = true;
    return std::string(kRefusedText);
  }
  if (ccerr.error_code >= NGTCP2_CRYPTO_ERROR && ccerr.error_code < NGTCP2_CRYPTO_ERROR + 0x100)
    return describe_tls_failure(true);
  if (ccerr.error_code == NGTCP2_NO_ERROR) return "connection closed by peer";
  return fmt::format("connection closed by peer: transport error {:#x}", ccerr.error_code);
}

// Ends the connection after an ngtcp2 error. Draining means the peer has closed; a dropped
// connection and the two timeouts end without a word, as there is nobody to tell. For the rest a
// close packet is sent, and the Closing phase stays ready to repeat it.
void QuicConn::fail(int liberr) {
  if (liberr == NGTCP2_ERR_DRAINING) {
    bool handshake = phase_ == Phase::Handshaking;
    std::string text = describe_peer_close();
    if (handshake && !end_.code) end_.by_peer = true;
    finish(Phase::Draining, {end_.by_peer, end_.code, end_.reason, text, end_.refused});
    return;
  }
  if (liberr == NGTCP2_ERR_DROP_CONN) {
    finish(Phase::Ended, {false, std::nullopt, "", "connection lost"});
    return;
  }
  if (liberr == NGTCP2_ERR_IDLE_CLOSE) {
    finish(Phase::Ended, {false, std::nullopt, "", "connection lost (timed out)"});
    return;
  }
  if (liberr == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    finish(Phase::Ended, {false, std::nullopt, "", "timed out"});
    return;
  }
  ngtcp2_connection_close_error ccerr;
  std::string text;
  if (liberr == NGTCP2_ERR_CRYPTO) {
    // True only when the peer did show an id and it is not the dialled one, which tells a wrong
    // device from other TLS failures.
    pin_mismatch_ = link_.check.expected && link_.check.seen && *link_.check.expected != *link_.check.seen;
    text = describe_tls_failure(false);
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, ngtcp2_conn_get_tls_alert(conn_), nullptr, 0);
  } else {
    text = fmt::format("connection failed: {}", ngtcp2_strerror(liberr));
    ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, liberr, nullptr, 0);
  }
  send_close(&ccerr);
  finish(Phase::Closing, {false, std::nullopt, "", text});
}

void QuicConn::send_close(const void* error) {
  const auto* ccerr = static_cast<const ngtcp2_connection_close_error*>(error);
  std::uint8_t buf[kMaxDatagram];
  PathBox path(local_, remote_);
  ngtcp2_pkt_info pi{};
  auto n = ngtcp2_conn_write_connection_close(conn_, &path.path, &pi, buf, sizeof buf, ccerr, now_ns());
  if (n > 0) {
    // Kept so that receive can repeat the same bytes to a peer that goes on sending. If ngtcp2
    // wrote nothing, the packet stays empty and nothing is repeated.
    close_packet_.assign(buf, buf + n);
    send_packet(buf, static_cast<std::size_t>(n));
  }
}

void QuicConn::close(std::uint64_t code, std::string reason) {
  if (ended()) return;
  if (reason.size() > kMaxReason) reason.resize(kMaxReason);
  // Moved into the member first, as the error structure only points at the reason's bytes and the
  // same text is used again for the ConnectionEnd.
  close_reason_ = std::move(reason);
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_set_application_error(
      &ccerr, code, reinterpret_cast<const std::uint8_t*>(close_reason_.data()), close_reason_.size());
  send_close(&ccerr);
  finish(Phase::Closing,
         {false, code, close_reason_, fmt::format("connection closed: error {}: {}", code, close_reason_)});
}

void QuicConn::close_transport(std::uint64_t error, std::string text) {
  if (ended()) return;
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_set_transport_error(&ccerr, error, nullptr, 0);
  send_close(&ccerr);
  finish(Phase::Closing, {false, std::nullopt, "", std::move(text)});
}

void QuicConn::set_standing(Standing standing, std::string holder, bool own) {
  // The host is asked only when the connection becomes trusted or changes holder, and its answer
  // may be a different standing. Repeating the same holder skips the question. While the host
  // decides, standing_ and holder_ still have their former values.
  if (standing == Standing::Trusted && !(standing_ == Standing::Trusted && holder_ == holder))
    standing = host_->trusted_standing(*this, holder, own);
  standing_ = standing;
  holder_ = std::move(holder);
}

void QuicConn::keep_for(std::chrono::milliseconds span, std::chrono::milliseconds yields_after) {
  // One keep per connection, and only for accepted ones. The host is asked last, so the one chance
  // is not used up when an earlier test or the host says no.
  if (!server_ || ended() || keep_spent_ || span <= std::chrono::milliseconds(0) || !host_->may_keep(*this)) return;
  keep_spent_ = true;
  kept_since_ = std::chrono::steady_clock::now();
  kept_until_ = kept_since_ + span;
  // Clamped to between now and the end of the keep. For a span of 60 s, yields_after of 10 s gives
  // 10 s, 90 s gives 60 s, and a negative value gives now.
  yields_at_ = kept_since_ + std::min(span, std::max(yields_after, std::chrono::milliseconds(0)));
}

void QuicConn::hold_keep(std::chrono::milliseconds span) {
  if (!kept()) return;
  // Can lengthen a running keep but not shorten it: with 5 s left, a span of 20 s gives 20 s and a
  // span of 2 s leaves 5. The moment of yielding moves to the end as well.
  kept_until_ = std::max(kept_until_, std::chrono::steady_clock::now() + span);
  yields_at_ = kept_until_;
}

// Taking the earlier time leaves a keep that has already run out as it was. keep_spent_ stays set,
// so keep_for cannot start another.
void QuicConn::stop_keeping() { kept_until_ = std::min(kept_until_, std::chrono::steady_clock::now()); }

void QuicConn::refuse() { close_transport(NGTCP2_CONNECTION_REFUSED, "refused: too many connections"); }

// Ends without sending anything; the peer notices only through its own timeout.
void QuicConn::abandon(std::string why) {
  if (ended()) return;
  finish(Phase::Ended, {false, std::nullopt, "", std::move(why)});
}

// Like abandon, but removed at once instead of through the timer that finish starts.
void QuicConn::discard(std::string why) {
  abandon(std::move(why));
  remove();
}

void QuicConn::finish(Phase phase, ConnectionEnd end) {
  phase_ = phase;
  end_ = std::move(end);
  // Waiters woken by notify find their streams closed. The map itself is emptied only in remove,
  // while streams nobody had accepted yet are dropped here.
  for (auto& [id, s] : streams_) s->closed = true;
  incoming_.clear();
  notify();
  schedule_removal();
}

std::uint64_t QuicConn::closing_period_ns() {
  ngtcp2_conn_stat st;
  ngtcp2_conn_get_conn_stat(conn_, &st);
  // Three probe timeouts, the time QUIC asks an endpoint to stay in its closing state. With a
  // smoothed round trip of 40 ms and a variation of 5 ms, one is 40 + 20 + 25 = 85 ms, so the
  // period is 255 ms.
  std::uint64_t pto =
      st.smoothed_rtt + std::max<std::uint64_t>(4 * st.rttvar, NGTCP2_MILLISECONDS) + 25 * NGTCP2_MILLISECONDS;
  return 3 * pto;
}

void QuicConn::schedule_removal() {
  if (removal_scheduled_) return;
  removal_scheduled_ = true;
  timer_armed_ = false;
  // The same timer now serves the removal. The cancelled protocol wait sees an error and does
  // nothing.
  timer_.cancel();
  std::uint64_t wait = phase_ == Phase::Ended ? 0 : closing_period_ns();
  timer_.expires_after(std::chrono::nanoseconds(wait));
  // Holds the connection strongly, so it lives through the closing period even if nobody else
  // keeps it. The error code can be ignored because a second remove has no effect.
  timer_.async_wait([self = shared_from_this()](boost::system::error_code) { self->remove(); });
}

void QuicConn::remove() {
  // Reached both directly from discard and from the removal timer, so only the first call does the
  // work.
  if (std::exchange(removed_, true)) return;
  phase_ = Phase::Ended;
  timer_armed_ = false;
  timer_.cancel();
  for (const auto& cid : cids_) host_->unregister_cid(cid);
  cids_.clear();
  streams_.clear();
  host_->forget(shared_from_this());
  notify();
}

void QuicConn::send_packet(const std::uint8_t* data, std::size_t size) {
  host_->send_datagram(route_, remote_, data, size);
}

// Writes what ngtcp2 and the streams have to send, at most kMaxBatch packets a pass. The packets
// lie end to end in batch_ and leave in runs; afterwards waiters are woken and the timer is set
// again.
void QuicConn::flush() {
  flush_posted_ = false;
  if (ended()) return;
  // Packets go out in runs of equal size (the last of a run may be shorter), one send per run.
  if (batch_.size() < kMaxBatch * kMaxDatagram) batch_.resize(kMaxBatch * kMaxDatagram);
  std::size_t used = 0;
  std::size_t run_start = 0;
  std::size_t segment = 0;
  auto send_run = [&] {
    if (used > run_start) host_->send_datagrams(route_, remote_, batch_.data() + run_start, used - run_start, segment);
    run_start = used;
    segment = 0;
  };
  PathBox path(local_, remote_);
  ngtcp2_pkt_info pi{};
  ngtcp2_tstamp ts = now_ns();
  std::vector<StreamState*> ready;
  for (auto& [id, s] : streams_)
    if (s->wants_send()) ready.push_back(s.get());
  // Starts one stream further on each time, so that a full batch does not starve the same streams
  // again. With three ready and the counter at 4, 4 % 3 = 1 puts the second stream first.
  if (!ready.empty())
    std::rotate(ready.begin(), ready.begin() + static_cast<long>(round_robin_++ % ready.size()), ready.end());
  std::size_t packets = 0;
  std::size_t next = 0;
  bool full = false;
  while (true) {
    StreamState* s = nullptr;
    while (next < ready.size() && !ready[next]->wants_send()) ++next;
    if (next < ready.size()) s = ready[next];
    ngtcp2_vec vec[16];
    std::size_t nvec = 0;
    // Lets a packet take data from several streams: while it has room ngtcp2 answers WRITE_MORE,
    // and the loop must go on until the packet is finished. When no stream has more, the call with
    // id -1 completes it.
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    std::int64_t id = -1;
    if (s != nullptr) {
      id = s->id;
      std::uint64_t offset = s->chunks_base;
      for (const auto& chunk : s->chunks) {
        std::uint64_t end = offset + chunk.size();
        if (end > s->sent && nvec < 16) {
          // Skips what was sent before. With chunks of 100 and 50 bytes from offset 0 and 120
          // sent, the first is passed over and the second starts at its byte 20, giving 30 bytes.
          std::uint64_t from = s->sent > offset ? s->sent - offset : 0;
          vec[nvec].base = const_cast<std::uint8_t*>(chunk.data() + from);
          vec[nvec].len = chunk.size() - from;
          ++nvec;
        }
        offset = end;
      }
      std::uint64_t covered = s->sent;
      for (std::size_t i = 0; i < nvec; ++i) covered += vec[i].len;
      // The end mark may go along only if these pieces reach the last queued byte; beyond 16
      // chunks it has to wait for a later turn. With all data sent already it goes out alone,
      // without bytes.
      if (s->fin_queued && covered == s->queued) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    ngtcp2_ssize datalen = -1;
    std::uint8_t* buf = batch_.data() + used;
    auto n = ngtcp2_conn_writev_stream(conn_, &path.path, &pi, buf, kMaxDatagram, &datalen, flags, id, vec, nvec, ts);
    if (n < 0) {
      // These concern one stream, not the connection: the stream is passed over for this flush and
      // the packet goes on with the next. A blocked one is tried again by a later flush, when the
      // peer may have granted credit.
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
        if (s != nullptr && n != NGTCP2_ERR_STREAM_DATA_BLOCKED && !s->write_shut) {
          // Not shut here, so the peer stopped it; 0.12 does not say with which code.
          if (!s->stop_code) s->stop_code = 0;
          s->write_shut = true;
          notify();
        }
        ++next;
        continue;
      }
      if (n == NGTCP2_ERR_WRITE_MORE) {
        if (s != nullptr && datalen >= 0) {
          // The bytes are already in the unfinished packet, so they count as sent now; otherwise
          // the next call would offer them again.
          s->sent += static_cast<std::uint64_t>(datalen);
          if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && s->sent == s->queued) s->fin_sent = true;
          if (!s->wants_send()) ++next;
        }
        continue;
      }
      // Packets already written go out before fail writes its close packet.
      send_run();
      fail(static_cast<int>(n));
      return;
    }
    // datalen stays -1 when the packet held nothing from this stream, for example only
    // acknowledgements or retransmitted data.
    if (s != nullptr && datalen >= 0) {
      s->sent += static_cast<std::uint64_t>(datalen);
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && s->sent == s->queued) s->fin_sent = true;
    }
    if (n == 0) break;
    auto size = static_cast<std::size_t>(n);
    // Packets of 60, 1200, 1200 and 700 bytes leave in two sends: the 60 alone, because 1200
    // exceeds its segment, then 3100 bytes in segments of 1200, ended by the shorter 700.
    if (segment != 0 && size > segment) send_run();
    if (segment == 0) segment = size;
    used += size;
    if (size < segment) send_run();
    if (++packets >= kMaxBatch) {
      full = true;
      break;
    }
  }
  send_run();
  ngtcp2_conn_stat st;
  ngtcp2_conn_get_conn_stat(conn_, &st);
  // Until the first RTT sample, pacing would assume a 333 ms round trip.
  if (st.first_rtt_sample_ts != UINT64_MAX && st.first_rtt_sample_ts != 0) ngtcp2_conn_update_pkt_tx_time(conn_, ts);
  // What was sent makes room below kWriteAhead, so writers whose queue_data took only part can
  // offer the rest.
  if (packets > 0) notify();
  if (full && !flush_posted_) {
    // The expiry does not count queued stream data: come back for the rest.
    flush_posted_ = true;
    asio::post(host_->strand(), [self = shared_from_this()] { self->flush(); });
  }
  arm_timer();
}

void QuicConn::arm_timer() {
  if (ended()) return;
  ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn_);
  if (expiry == UINT64_MAX) return;
  // Re-arming costs a system call: a timer due earlier stays, and its wake-up re-arms.
  if (timer_armed_ && expiry >= armed_at_) return;
  timer_armed_ = true;
  armed_at_ = expiry;
  ngtcp2_tstamp now = now_ns();
  auto wait = std::chrono::nanoseconds(expiry > now ? expiry - now : 0);
  timer_.expires_after(wait);
  // Holds the connection weakly: a protocol timer alone must not keep it alive.
  timer_.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
    // A cancelled wait was replaced by a newer one or by the removal, so timer_armed_ is no longer
    // its to change.
    if (ec) return;
    if (auto self = weak.lock()) {
      self->timer_armed_ = false;
      self->on_timer();
    }
  });
}

// Also where timeouts surface: ngtcp2 reports an idle or unfinished connection as an error, which
// fail puts into words. Otherwise flush sends what fell due and arms the timer again, even after
// waking too early.
void QuicConn::on_timer() {
  if (ended()) return;
  int rv = ngtcp2_conn_handle_expiry(conn_, now_ns());
  if (rv != 0) {
    fail(rv);
    return;
  }
  flush();
}

std::optional<std::shared_ptr<StreamState>> QuicConn::open_stream() {
  std::int64_t id = -1;
  int rv = ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr);
  // The peer's stream limit is reached. This is no failure: the caller can wait for a notify and
  // ask again.
  if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) return std::nullopt;
  if (rv != 0) throw AppError::net(fmt::format("could not open a stream: {}", ngtcp2_strerror(rv)));
  auto s = std::make_shared<StreamState>();
  s->id = id;
  streams_[id] = s;
  return s;
}

// Returns how much was taken, which may be less than offered: 3 MiB on an idle stream gives 1 MiB,
// and the caller offers the rest after a notify. Zero can also mean that the stream or connection
// is finished.
std::size_t QuicConn::queue_data(StreamState& s, ByteView data) {
  if (ended() || s.closed || s.write_shut) return 0;
  std::size_t taken = 0;
  while (taken < data.size() && s.queued - s.sent < kWriteAhead) {
    auto slice = data.subspan(taken, std::min(kWriteSlice, data.size() - taken));
    std::vector<std::uint8_t> chunk;
    // A recycled buffer serves only slices above 64 KiB, so small writes do not each tie up 256
    // KiB until acknowledged.
    if (slice.size() > kWriteSlice / 4 && !spare_slices_.empty()) {
      chunk = std::move(spare_slices_.back());
      spare_slices_.pop_back();
    }
    chunk.assign(slice.begin(), slice.end());
    s.chunks.push_back(std::move(chunk));
    s.queued += slice.size();
    taken += slice.size();
  }
  if (taken > 0) flush();
  return taken;
}

void QuicConn::queue_fin(StreamState& s) {
  s.fin_queued = true;
  flush();
}

void QuicConn::consumed(StreamState& s, std::size_t bytes) {
  if (bytes == 0 || ended()) return;
  // A stream closes once its last byte arrived, usually before it is read: its share of the
  // connection's window still comes back.
  if (!s.closed) ngtcp2_conn_extend_max_stream_offset(conn_, s.id, bytes);
  ngtcp2_conn_extend_max_offset(conn_, bytes);
  // The new credit travels with the next flush; posting it once lets several reads share one
  // packet.
  if (!flush_posted_) {
    flush_posted_ = true;
    asio::post(host_->strand(), [self = shared_from_this()] { self->flush(); });
  }
}

void QuicConn::shutdown_write(StreamState& s, std::uint64_t code) {
  if (s.write_shut) return;
  // Set even when there is nothing left to tell the peer. flush uses this flag to tell this end's
  // own shutdown from a stop by the peer.
  s.write_shut = true;
  if (ended() || s.closed) return;
  ngtcp2_conn_shutdown_stream_write(conn_, s.id, code);
  flush();
}

void QuicConn::shutdown_read(StreamState& s, std::uint64_t code) {
  if (s.read_shut) return;
  s.read_shut = true;
  // Bytes dropped unread still occupy the connection's window. With 5000 received and 2000
  // credited, 3000 are given back; crediting all 5000 would count 2000 of them twice. Data
  // arriving later is credited in on_stream_data.
  std::size_t pending = s.received.size() - std::min(s.credited, s.received.size());
  s.received.clear();
  s.received.shrink_to_fit();
  if (ended()) return;
  if (pending > 0) ngtcp2_conn_extend_max_offset(conn_, pending);
  if (!s.closed) ngtcp2_conn_shutdown_stream_read(conn_, s.id, code);
  flush();
}

std::vector<std::uint8_t> QuicConn::export_key(std::string_view label, ByteView context, std::size_t length) {
  // Before this phase the peer is not yet verified and admitted; afterwards end_.text says why the
  // connection is gone.
  if (phase_ != Phase::Open) throw AppError::net("could not export keying material: " + end_.text);
  return export_keying_material(session_, label, context, length);
}

std::optional<std::string> datagram_dcid(const std::uint8_t* data, std::size_t size) {
  ngtcp2_version_cid vc;
  // Short-header packets do not state the length of their id, so it has to be supplied, and the
  // ids this end issues must all be kCidLength long.
  int rv = ngtcp2_pkt_decode_version_cid(&vc, data, size, kCidLength);
  if (rv != 0) return std::nullopt;
  return cid_key(vc.dcid, vc.dcidlen);
}

// Builds a close for a first packet without creating a connection. The ids are swapped, so the
// dialler's source id becomes the destination. Empty when the datagram cannot open a connection or
// nothing could be written.
std::vector<std::uint8_t> refusal_for(const std::uint8_t* data, std::size_t size, bool bad_token) {
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, data, size) != 0) return {};
  std::vector<std::uint8_t> out(kMaxDatagram);
  auto n =
      ngtcp2_crypto_write_connection_close(out.data(), out.size(), hd.version, &hd.scid, &hd.dcid,
                                           bad_token ? NGTCP2_INVALID_TOKEN : NGTCP2_CONNECTION_REFUSED, nullptr, 0);
  if (n <= 0) return {};
  out.resize(static_cast<std::size_t>(n));
  return out;
}

FirstPacket read_first_packet(const std::uint8_t* data, std::size_t size, const UdpAddr& from, ByteView secret,
                              Ms token_life) {
  FirstPacket out;
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, data, size) != 0) return out;
  out.initial = true;
  // Only Retry tokens are ever handed out; any other token is ignored.
  if (hd.token.len == 0 || hd.token.base[0] != NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) return out;
  SockAddr remote(from);
  ngtcp2_cid odcid;
  // A token holds only for the address it was given to, the id the Retry chose and the time
  // token_life allows. Success yields the dialler's first id, which accept needs as original_dcid.
  if (ngtcp2_crypto_verify_retry_token(&odcid, hd.token.base, hd.token.len, secret.data(), secret.size(), hd.version,
                                       reinterpret_cast<const sockaddr*>(&remote.storage), remote.len, &hd.dcid,
                                       ns(token_life), now_ns()) != 0) {
    out.bad_token = true;
    return out;
  }
  out.original_dcid = cid_key(odcid.data, odcid.datalen);
  return out;
}

// Makes the dialler prove its address before any state is kept for it: what must be remembered is
// sealed in the token, which read_first_packet opens when it comes back. The new scid is the id
// the dialler will address next, and accept registers it.
std::vector<std::uint8_t> retry_for(const std::uint8_t* data, std::size_t size, const UdpAddr& from, ByteView secret) {
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, data, size) != 0) return {};
  ngtcp2_cid scid;
  scid.datalen = kCidLength;
  random_bytes({scid.data, scid.datalen});
  SockAddr remote(from);
  std::uint8_t token[NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN];
  auto token_len = ngtcp2_crypto_generate_retry_token(token, secret.data(), secret.size(), hd.version,
                                                      reinterpret_cast<const sockaddr*>(&remote.storage), remote.len,
                                                      &scid, &hd.dcid, now_ns());
  if (token_len < 0) return {};
  std::vector<std::uint8_t> out(kMaxDatagram);
  auto n = ngtcp2_crypto_write_retry(out.data(), out.size(), hd.version, &hd.scid, &scid, &hd.dcid, token,
                                     static_cast<std::size_t>(token_len));
  if (n <= 0) return {};
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace spindlecrest::p2p
