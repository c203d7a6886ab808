/*
 * Reaches a known peer and has it prove who it is before data is exchanged. connect_peer gathers
 * the row's addresses, resolves them, dials within a time limit, sends a Hello carrying this
 * device's certificate and accepts only a Welcome whose certificate matches the dialled node.
 * exchange_with wraps that in a retry loop for peers that refuse, and runs the caller's exchange
 * on the connection. Address texts that don't read are dropped along the way instead of failing
 * the dial.
 */
#include "net/connect/connect.hpp"

#include <netdb.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <cstring>

#include "core/json.hpp"
#include "core/race.hpp"
#include "core/seams.hpp"
#include "net/peers/peers.hpp"
#include "net/relay_url.hpp"

namespace spindlecrest::net {

namespace {

namespace ip = boost::asio::ip;

std::optional<std::uint16_t> port_of(std::string_view text) {
  // At most five digits keeps std::stoi in range: the largest value it can see is 99999, which the
  // next check refuses.
  if (text.empty() || text.size() > 5 ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  int port = std::stoi(std::string(text));
  if (port > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(port);
}

// "a.b.c.d:port" or "[v6]:port".
std::optional<p2p::UdpAddr> socket_address(std::string_view text) {
  boost::system::error_code ec;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    auto addr = ip::make_address_v6(std::string(text.substr(1, close - 1)), ec);
    auto port = port_of(text.substr(close + 2));
    if (ec || !port) return std::nullopt;
    return p2p::UdpAddr(addr, *port);
  }
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto addr = ip::make_address_v4(std::string(text.substr(0, colon)), ec);
  auto port = port_of(text.substr(colon + 1));
  if (ec || !port) return std::nullopt;
  return p2p::UdpAddr(addr, *port);
}

// Blocks in getaddrinfo, so resolve_addresses runs it through run_blocking. A missing host, a bad
// port and a failed lookup all give an empty list.
std::vector<p2p::UdpAddr> lookup_host(const std::string& text) {
  std::vector<p2p::UdpAddr> out;
  auto colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) return out;
  std::string host = text.substr(0, colon);
  auto port = port_of(std::string_view(text).substr(colon + 1));
  if (!port) return out;
  addrinfo hints{};
  // Asking for datagram sockets only avoids getting the same address once for each socket type.
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(*port).c_str(), &hints, &list) != 0) return out;
  for (addrinfo* it = list; it != nullptr; it = it->ai_next) {
    p2p::UdpAddr a;
    // An entry larger than the endpoint's storage would be written past its end by the memcpy, so
    // it is passed over.
    if (it->ai_addrlen > a.capacity()) continue;
    std::memcpy(a.data(), it->ai_addr, it->ai_addrlen);
    // The copy fills only the raw bytes; resize tells the endpoint how many of them count.
    a.resize(it->ai_addrlen);
    out.push_back(a);
  }
  freeaddrinfo(list);
  return out;
}

// An address a node can be dialled at: a unicast one, whatever a name resolved to.
bool unicast(const p2p::UdpAddr& a) {
  auto ip = a.address();
  if (ip.is_v6() && ip.to_v6().is_v4_mapped()) ip = ip::make_address_v4(ip::v4_mapped, ip.to_v6());
  return a.port() != 0 && !ip.is_unspecified() && !ip.is_multicast() &&
         !(ip.is_v4() && ip.to_v4() == ip::address_v4::broadcast());
}

template <class T>
void add_unique(std::vector<T>& set, T value) {
  if (std::find(set.begin(), set.end(), value) == set.end()) set.push_back(std::move(value));
}

// Boxed, so that `||` neither flattens nor waits for the timer after a failure.
struct Dialled {
  // dial sets exactly one of the two: conn on success, error on failure.
  std::optional<p2p::Connection> conn;
  std::exception_ptr error;
};

// Turns a failure into a value, so the race in connect_peer ends as soon as the dial fails and
// doesn't sit out the timer.
Task<Dialled> dial(p2p::Endpoint& endpoint, p2p::NodeAddr addr) {
  try {
    auto conn = co_await endpoint.connect(std::move(addr), kSyncAlpn);
    co_return Dialled{std::move(conn), nullptr};
  } catch (...) {
    co_return Dialled{std::nullopt, std::current_exception()};
  }
}

}  // namespace

std::vector<std::string> parse_address_list(std::string_view json_text) {
  std::vector<std::string> out;
  Json j;
  try {
    j = parse_json(json_text);
  } catch (const AppError&) {
    return out;
  }
  if (!j.is_array()) return out;
  for (const auto& v : j) {
    // One entry that isn't text discards the whole list, including those already read.
    if (!v.is_string()) return {};
    out.push_back(v.get<std::string>());
  }
  return out;
}

// Writes an address in the form socket_address reads back, or gives nothing when it can't be
// dialled later. An IPv4 address mapped into IPv6 is written as plain IPv4, so it has one
// spelling.
std::optional<std::string> dialable_address(const p2p::UdpAddr& address) {
  auto ip = address.address();
  if (ip.is_v6() && ip.to_v6().is_v4_mapped()) ip = ip::make_address_v4(ip::v4_mapped, ip.to_v6());
  if (address.port() == 0 || ip.is_unspecified() || ip.is_multicast()) return std::nullopt;
  if (ip.is_v4()) {
    if (ip.to_v4() == ip::address_v4::broadcast()) return std::nullopt;
    return ip.to_string() + ":" + std::to_string(address.port());
  }
  // Link-local addresses carry their interface, which another start of this device may number otherwise.
  if (ip.to_v6().is_link_local()) return std::nullopt;
  return "[" + ip.to_string() + "]:" + std::to_string(address.port());
}

Task<TransportAddrs> resolve_addresses(std::vector<std::string> texts) {
  TransportAddrs set;
  for (const auto& text : texts) {
    // Relay URLs go to their own list, and one that doesn't parse is dropped. The continue keeps
    // it from being looked up as a host name.
    if (text.size() >= 4 && text.rfind("http", 0) == 0) {
      if (auto url = parse_relay_url(text)) add_unique(set.relays, *url);
      continue;
    }
    // A literal address needs no lookup; only names go on to the blocking call.
    if (auto addr = socket_address(text)) {
      if (unicast(*addr)) add_unique(set.direct, *addr);
      continue;
    }
    // Named first: g++ 12 destroys a capturing lambda temporary twice inside a co_await expression.
    auto lookup = [text] { return lookup_host(text); };
    auto resolved = co_await run_blocking(std::move(lookup));
    for (auto& a : resolved) {
      if (unicast(a)) add_unique(set.direct, a);
    }
  }
  co_return set;
}

Task<void> exchange_with(p2p::Endpoint& endpoint, const SyncProtocol& protocol, const std::string& node_id,
                         const std::function<Task<void>(ConnectedPeer&)>& exchange) {
  // Attempts are numbered from 1, and each makes a new connection with its own introduction.
  for (int attempt = 1;; ++attempt) {
    std::optional<AppError> failure;
    bool refused = false;
    try {
      auto peer = co_await connect_peer(endpoint, protocol, node_id);
      // The inner try keeps peer in scope after a failed exchange, so the connection can still be
      // asked how it ended.
      try {
        SC_SEAM_AWAIT(exchange_introduced);
        co_await exchange(peer);
      } catch (const AppError& e) {
        failure = e;
      }
      auto end = co_await peer.connection.ended();
      // A failed exchange counts as refused only if the connection's end says so; other failures
      // are final.
      refused = failure && end && end->refused;
      peer.connection.close(0, "done");
    } catch (const AppError& e) {
      // The dial or the introduction: what it says names a refusal.
      failure = e;
      refused = e.text().find(p2p::kRefusedText) != std::string::npos;
    }
    if (!failure) co_return;
    // Only refusals are tried again, up to kRefusedTries attempts in all; then the last failure is
    // thrown.
    if (!refused || attempt >= kRefusedTries) throw *failure;
    // The pause grows with each attempt: one kRefusedPause after the first, two after the second.
    // It stands outside the handlers because C++ doesn't allow co_await inside a catch block.
    asio::steady_timer pause(co_await asio::this_coro::executor, kRefusedPause * attempt);
    co_await pause.async_wait(asio::use_awaitable);
  }
}

Task<ConnectedPeer> connect_peer(p2p::Endpoint& endpoint, const SyncProtocol& protocol, std::string node_id,
                                 NetTimings timings) {
  auto id = p2p::NodeId::parse(node_id);
  if (!id) throw AppError::validation("Invalid node ID");
  auto row = co_await peers::peer_by_node_id(*protocol.pool, node_id);
  // A peer without a row or addresses is still dialled, by its node id alone.
  std::vector<std::string> texts = row ? parse_address_list(row->addresses) : std::vector<std::string>{};
  if (row && row->learned_address) texts.push_back(*row->learned_address);
  TransportAddrs set = co_await resolve_addresses(std::move(texts));
  p2p::NodeAddr addr{*id, set.direct, set.relays};
  // Named first: g++ 12 mishandles a co_await inside an initializer list.
  DeviceCert own = co_await own_device_cert(protocol);
  Request hello = request::Hello{std::move(own)};
  std::string dialled = id->hex();

  // Started after the lookups and the certificate are done, so the dial limit covers only the
  // dial.
  asio::steady_timer timer(co_await asio::this_coro::executor, timings.dial);
  auto raced = co_await first_of(dial(endpoint, std::move(addr)), timer.async_wait(asio::use_awaitable));
  // Index 1 is the timer, which finished before the dial did.
  if (raced.index() == 1) throw AppError::net("The device didn't answer (timed out)");
  auto& outcome = std::get<0>(raced);
  if (outcome.error) {
    try {
      std::rethrow_exception(outcome.error);
    } catch (const AppError& e) {
      // The original text is kept behind the prefix, since exchange_with searches it for
      // kRefusedText. Errors of other types pass on unchanged.
      throw AppError::net("Could not connect: " + e.text());
    }
  }
  p2p::Connection conn = std::move(*outcome.conn);
  Response answer = co_await send_request(conn, hello, timings.request);
  auto* welcome = std::get_if<response::Welcome>(&answer);
  if (welcome == nullptr) throw response_error(answer);
  // Checked against the id that was dialled, not the one the answer claims, so a different
  // device's certificate is refused here.
  auto verified = verify_device_cert(welcome->cert, dialled);
  if (auto* why = std::get_if<std::string>(&verified)) throw AppError::net(*why);
  // Each workspace is exchanged once: a list naming one twice would have it synced again and again.
  auto listed = welcome->shared_teams;
  // Sorting brings repeats side by side: b, a, b becomes a, b, b. Only the copy is sorted; the
  // returned list keeps the peer's order.
  std::sort(listed.begin(), listed.end());
  if (std::adjacent_find(listed.begin(), listed.end()) != listed.end())
    throw AppError::net("The device's welcome lists a workspace twice");
  co_return ConnectedPeer{std::move(conn), std::get<VerifiedCert>(std::move(verified)), welcome->app_version,
                          welcome->shared_teams};
}

}  // namespace spindlecrest::net
