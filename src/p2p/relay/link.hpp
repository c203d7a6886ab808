// One relay URL as a packet path: an authenticated session kept up (reconnecting with back-off)
// and one synthetic address per node reached through it, in the discard-only prefix 100::/64.
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "p2p/relay/send_queue.hpp"
#include "p2p/relay/wire.hpp"
#include "p2p/types.hpp"

namespace spindlecrest::p2p::relay {

struct LinkSettings {
  RelayUrl url;
  SecretKey key;
  std::string trust_file;
  // Tells this relay's addresses apart from other relays' ones.
  std::uint16_t index = 0;
  Ms connect_timeout{10'000};
  Ms idle{60'000};
  Ms reconnect_min{1'000};
  Ms reconnect_max{30'000};
  std::size_t queue = 256;
  std::size_t max_nodes = 4096;
};

class RelayLink : public PacketPath, public std::enable_shared_from_this<RelayLink> {
 public:
  // Called on the link's strand after each authenticated session starts (true) and after each
  // failed attempt or ended session (false).
  using StateFn = std::function<void(bool connected)>;

  RelayLink(asio::any_io_executor executor, LinkSettings settings, StateFn on_state);
  ~RelayLink() override;

  // Set before `want`.
  void set_state_handler(StateFn on_state) { on_state_ = std::move(on_state); }
  // Starts keeping the session up (once; later calls do nothing).
  void want();
  bool wanted() const { return wanted_.load(); }
  void stop();
  bool connected() const { return connected_.load(); }
  const std::string& url() const { return settings_.url.text; }
  const RelayUrl& relay_url() const { return settings_.url; }
  // The synthetic address `node` has on this relay.
  UdpAddr address_for(const NodeId& node);

  bool owns(const UdpAddr& address) const override;
  UdpAddr local_address() const override;
  void send(const UdpAddr& to, std::vector<std::uint8_t> datagram) override;
  void attach(Receiver receiver) override;
  void detach() override;
  void on_unreachable(Unreachable unreachable) override;

 private:
  Task<void> run();
  Task<void> session();
  template <class Stream>
  Task<void> talk(Stream& stream);
  template <class Channel>
  Task<void> writer(Channel& ch, const bool& reading, std::shared_ptr<asio::steady_timer> done);
  Task<void> watch_idle(std::uint64_t session);
  std::optional<NodeId> node_at(const UdpAddr& address);
  UdpAddr slot_address(std::uint64_t slot) const;
  void set_connected(bool connected);
  void hand_in(const NodeId::Bytes& src, std::span<const std::uint8_t> packet);
  void notice(const NodeId::Bytes& node);

  LinkSettings settings_;
  StateFn on_state_;
  asio::strand<asio::any_io_executor> strand_;
  asio::steady_timer backoff_;
  asio::steady_timer wake_;
  asio::steady_timer idle_timer_;
  // On the strand: the session's number and when bytes of it last came in.
  std::uint64_t session_ = 0;
  std::chrono::steady_clock::time_point heard_;
  std::atomic<bool> wanted_{false};
  std::atomic<bool> stopped_{false};
  std::atomic<bool> connected_{false};
  std::function<void()> close_socket_;
  // Bytes of the session's socket not read yet.
  std::function<std::size_t()> bytes_in_;

  SendQueue queue_;
  std::mutex mutex_;
  Receiver receiver_;
  Unreachable unreachable_;
  struct Slot {
    NodeId node;
    std::uint64_t used = 0;
  };
  struct BytesHash {
    std::size_t operator()(const NodeId::Bytes& b) const noexcept {
      std::size_t h;
      std::memcpy(&h, b.data(), sizeof h);
      return h;
    }
  };
  std::unordered_map<NodeId, std::uint64_t> slot_of_;
  std::unordered_map<NodeId::Bytes, std::uint64_t, BytesHash> slot_by_bytes_;
  std::unordered_map<std::uint64_t, Slot> slots_;
  std::uint64_t next_slot_ = 1;
  std::uint64_t uses_ = 0;
};

}  // namespace spindlecrest::p2p::relay
