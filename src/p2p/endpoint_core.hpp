// The endpoint's state on its strand: sockets, paths, connections by connection id, dialling.
#pragma once

#include <boost/asio/ip/udp.hpp>

#include <array>
#include <atomic>
#include <deque>
#include <set>
#include <unordered_map>

#include "core/locks.hpp"
#include "p2p/endpoint_thread.hpp"
#include "p2p/quic_conn.hpp"
#include "p2p/udp_batch.hpp"

namespace spindlecrest::p2p {

namespace relay {
class RelayClient;
}

class EndpointCore : public ConnHost, public std::enable_shared_from_this<EndpointCore> {
 public:
  // With `thread`, `executor` is the thread's and the core holds its share until it is gone.
  EndpointCore(asio::any_io_executor executor, EndpointConfig config, std::unique_ptr<EndpointThread> thread = nullptr);
  ~EndpointCore() override;

  void bind();
  void start();

  Strand& strand() override { return strand_; }
  const EndpointConfig& config() const override { return config_; }
  const TlsIdentity& tls() const override { return *tls_; }
  void send_datagram(const Route& route, const UdpAddr& to, const std::uint8_t* data, std::size_t size) override;
  void send_datagrams(const Route& route, const UdpAddr& to, const std::uint8_t* data, std::size_t size,
                      std::size_t segment) override;
  void register_cid(const std::string& cid, const std::shared_ptr<QuicConn>& conn) override;
  void unregister_cid(const std::string& cid) override;
  bool admit(QuicConn& conn) override;
  Standing trusted_standing(const QuicConn& conn, const std::string& holder, bool own) override;
  bool may_keep(const QuicConn& conn) override;
  void forget(const std::shared_ptr<QuicConn>& conn) override;

  Task<std::shared_ptr<QuicConn>> dial(NodeAddr addr, std::string alpn);
  Task<std::shared_ptr<QuicConn>> accept();
  Task<void> close();
  Task<bool> next_change();

  void add_lookup(std::shared_ptr<AddressLookup> lookup);
  void add_path(std::shared_ptr<PacketPath> path);
  void remove_path(const std::shared_ptr<PacketPath>& path);
  void set_relay_state(bool connected, std::optional<std::string> home_relay);

  AddressRecord address_record() const;
  bool relay_connected() const;
  std::vector<UdpAddr> bound_sockets() const { return bound_; }
  bool closed() const { return closed_.load(); }
  std::size_t connection_count() const { return count_.load(); }
  std::uint64_t bytes_sent() const { return sent_.load(); }

 private:
  struct Socket {
    asio::ip::udp::socket sock;
    UdpAddr local;
    bool wildcard = false;
    UdpOffload offload{};
  };
  struct AddressState {
    AddressRecord record;
    bool relay_connected = false;
    std::uint64_t seq = 0;
    std::uint64_t seen = 0;
  };

  Task<void> receive_loop(std::size_t index);
  Task<void> poll_addresses();
  void refresh_addresses();
  void changed();
  void on_datagram(const Route& route, const UdpAddr& local, const UdpAddr& from, const std::uint8_t* data,
                   std::size_t size);
  void flush_dirty();
  // Direct addresses first, `attempt_gap` apart; relayed ones `relay_delay` after them.
  Task<std::shared_ptr<QuicConn>> attempt_all(const NodeId& id, const std::vector<UdpAddr>& direct,
                                              const std::vector<UdpAddr>& relayed, const std::string& alpn,
                                              std::string& failure, bool& fatal);
  void path_unreachable(PacketPath* path, const UdpAddr& address, const std::string& why);
  std::shared_ptr<QuicConn> start_attempt(const NodeId& id, const UdpAddr& to, const std::string& alpn);
  std::size_t open_server_conns() const;
  // Accepted connections from the source that are not introduced yet.
  std::size_t newcomers_from(const Source& source) const;
  // The connection a full endpoint closes for a proven newcomer: of the source holding the most
  // that are neither trusted nor kept (between sources holding as many, of the network holding
  // the most), the oldest newcomer, else the oldest stranger; nothing when there is none.
  std::shared_ptr<QuicConn> make_way() const;

  // The thread the strand runs on, when the endpoint has one of its own.
  std::unique_ptr<EndpointThread> thread_;
  Strand strand_;
  EndpointConfig config_;
  std::unique_ptr<TlsIdentity> tls_;
  // Seals the Retry tokens of this endpoint's life.
  std::array<std::uint8_t, 32> retry_secret_{};
  std::vector<std::unique_ptr<Socket>> sockets_;
  std::vector<UdpAddr> bound_;
  std::vector<std::shared_ptr<PacketPath>> paths_;
  std::shared_ptr<relay::RelayClient> relays_;
  std::unordered_map<std::string, std::shared_ptr<QuicConn>> by_cid_;
  std::set<std::shared_ptr<QuicConn>> conns_;
  std::deque<std::shared_ptr<QuicConn>> accepted_;
  std::vector<std::shared_ptr<QuicConn>> dirty_;
  asio::steady_timer accept_event_;
  asio::steady_timer change_event_;
  asio::steady_timer poll_timer_;
  Guarded<std::vector<std::shared_ptr<AddressLookup>>> lookups_{"address lookups lock"};
  mutable Guarded<AddressState> addresses_{"addresses lock"};
  std::atomic<bool> closed_{false};
  std::atomic<std::size_t> count_{0};
  std::atomic<std::uint64_t> sent_{0};
};

}  // namespace spindlecrest::p2p
