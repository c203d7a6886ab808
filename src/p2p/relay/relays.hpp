// The endpoint's relays: one link per configured URL, the home relay and its state, the relay
// addresses a dial may use, and (Public mode) this node's published record and record lookups.
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <mutex>
#include <unordered_map>

#include "p2p/relay/link.hpp"
#include "p2p/types.hpp"

namespace spindlecrest::p2p::relay {

struct RelayHooks {
  std::function<void(std::shared_ptr<PacketPath>)> add_path;
  std::function<void(bool connected, std::optional<std::string> home)> set_state;
  std::function<std::vector<UdpAddr>()> direct_addresses;
};

class RelayClient : public std::enable_shared_from_this<RelayClient> {
 public:
  RelayClient(asio::any_io_executor executor, const EndpointConfig& config, RelayHooks hooks);
  void start();
  void stop();

  // Synthetic addresses of `node` on the relays a dial may use: of `relay_urls` only those that
  // are configured; in Custom mode the home relay as well.
  std::vector<UdpAddr> candidates(const NodeId& node, const std::vector<std::string>& relay_urls);
  void addresses_changed();
  // Looks nodes up in the records of the configured relays (Public mode); null otherwise.
  std::shared_ptr<AddressLookup> lookup();

  Task<NodeAddr> resolve(NodeId node);

 private:
  void on_link_state(std::size_t index, bool connected);
  void update_home();
  Task<void> publish_loop();

  RelayMode mode_;
  SecretKey key_;
  std::string trust_file_;
  P2pTimings timings_;
  RelayHooks hooks_;
  asio::strand<asio::any_io_executor> strand_;
  asio::steady_timer publish_timer_;
  std::vector<std::shared_ptr<RelayLink>> links_;
  std::atomic<bool> stopped_{false};

  std::mutex mutex_;
  std::optional<std::size_t> home_;
  bool publish_due_ = true;
  struct Cached {
    NodeAddr addr;
    std::chrono::steady_clock::time_point until;
  };
  std::unordered_map<NodeId, Cached> cache_;
};

}  // namespace spindlecrest::p2p::relay
