/*
 * Translates between nodes and DNS records, and decides which addresses belong to a link.
 * announcement() writes a node as PTR, SRV, TXT and address records, and read_sightings() reads
 * them back, tolerating missing ones but dropping an instance whose ids are malformed or disagree.
 * link_prefixes() takes a snapshot of the host's networks; arrival_interface() finds the one a
 * sender sits on, and on_link() then keeps only addresses usable there. The functions hold no
 * state apart from KnownNodeIds, which the caller passes in and which remembers ids already
 * accepted.
 */
#include "p2p/mdns/records.hpp"

#include <boost/asio/ip/address.hpp>

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "core/base32.hpp"
#include "core/hex.hpp"

namespace spindlecrest::p2p::mdns {

namespace {

namespace ip = boost::asio::ip;

// DNS names compare without regard to ASCII case, so lowering them gives one key per instance.
// Done by hand, it does not depend on the locale.
std::string lower_dotted(const Name& name) {
  std::string out = dotted(name);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return out;
}

Name child(std::string label, const Name& parent) {
  Name out{std::move(label)};
  out.insert(out.end(), parent.begin(), parent.end());
  return out;
}

// Exactly one label more than the parent: "x._chat._udp.local" is under "_chat._udp.local", but
// neither that name itself nor "y.x._chat._udp.local" is. The size check also makes begin() + 1
// valid.
bool under(const Name& name, const Name& parent) {
  if (name.size() != parent.size() + 1) return false;
  return same_name(Name(name.begin() + 1, name.end()), parent);
}

// IPv6 text contains colons itself, so the brackets mark where the port starts.
std::string socket_text(const UdpAddr& a) {
  if (a.address().is_v6()) return "[" + a.address().to_string() + "]:" + std::to_string(a.port());
  return a.address().to_string() + ":" + std::to_string(a.port());
}

std::optional<UdpAddr> read_socket_text(std::string_view text) {
  auto colon = text.rfind(':');
  // The last colon splits host and port. Colon and port may take six characters: ":65535" passes,
  // ":655350" does not. With at most five digits the sum below stays under 100000 and cannot
  // overflow.
  if (colon == std::string_view::npos || colon + 1 >= text.size() || text.size() - colon > 6) return std::nullopt;
  std::string host(text.substr(0, colon));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  unsigned port = 0;
  for (char c : text.substr(colon + 1)) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  if (port == 0 || port > 65535) return std::nullopt;
  boost::system::error_code ec;
  auto addr = ip::make_address(host, ec);
  if (ec) return std::nullopt;
  return UdpAddr(addr, static_cast<std::uint16_t>(port));
}

// Keeps first-come order and ignores duplicates. Beyond the cap, further addresses are dropped
// without an error, so one packet cannot grow the list without end.
void add_address(std::vector<UdpAddr>& set, const UdpAddr& a) {
  if (set.size() < kMaxAddressesPerNode && std::find(set.begin(), set.end(), a) == set.end()) set.push_back(a);
}

std::optional<NodeId::Bytes> bytes_from_label(const std::string& label) {
  // 32 bytes are 256 bits, and at 5 bits a character that takes 52 characters. Any other label is
  // simply not an id, which is no error.
  if (label.size() != 52) return std::nullopt;
  auto raw = from_base32(label);
  if (!raw || raw->size() != 32) return std::nullopt;
  NodeId::Bytes out;
  std::copy(raw->begin(), raw->end(), out.begin());
  return out;
}

std::optional<NodeId> id_from_hex(std::string_view hex, KnownNodeIds& known) {
  NodeId::Bytes raw{};
  // Two digits a byte: 64 for 32 bytes. The length is checked before anything is written to the
  // fixed-size array.
  if (hex.size() != 64 || !from_hex_into(hex, raw)) return std::nullopt;
  return known.from_bytes(raw);
}

// Copies just the address bytes, so an IPv6 scope is lost. Other families, such as the link-layer
// entries getifaddrs also lists, give nothing.
std::optional<ip::address> sockaddr_address(const sockaddr* sa) {
  if (sa == nullptr) return std::nullopt;
  if (sa->sa_family == AF_INET) {
    ip::address_v4::bytes_type b;
    std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
    return ip::address_v4(b);
  }
  if (sa->sa_family == AF_INET6) {
    ip::address_v6::bytes_type b;
    std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, 16);
    return ip::address_v6(b);
  }
  return std::nullopt;
}

// Address and prefix must agree in every bit the mask sets; with a /24 mask those are the first
// three bytes. Mixed families do not match.
bool on_prefix(const ip::address& a, const LinkPrefix& p) {
  if (a.is_v4() != p.address.is_v4() || a.is_v4() != p.mask.is_v4()) return false;
  if (a.is_v4()) {
    auto x = a.to_v4().to_uint(), net = p.address.to_v4().to_uint(), mask = p.mask.to_v4().to_uint();
    return (x & mask) == (net & mask);
  }
  auto x = a.to_v6().to_bytes(), net = p.address.to_v6().to_bytes(), mask = p.mask.to_v6().to_bytes();
  for (std::size_t i = 0; i < x.size(); ++i) {
    if ((x[i] & mask[i]) != (net[i] & mask[i])) return false;
  }
  return true;
}

// Compares IPv6 by bytes alone: a packet's source carries a scope id while the same address read
// from a record has none, and == would call them different.
bool same_host(const ip::address& a, const ip::address& b) {
  if (a.is_v6() && b.is_v6()) return a.to_v6().to_bytes() == b.to_v6().to_bytes();
  return a == b;
}

}  // namespace

// One element per address, so an interface can appear several times. If the listing fails the
// result is empty, and arrival_interface() then finds no link for any sender.
std::vector<LinkPrefix> link_prefixes() {
  std::vector<LinkPrefix> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (it->ifa_name == nullptr || (it->ifa_flags & IFF_UP) == 0 || (it->ifa_flags & IFF_LOOPBACK) != 0) continue;
    auto address = sockaddr_address(it->ifa_addr);
    auto mask = sockaddr_address(it->ifa_netmask);
    unsigned index = if_nametoindex(it->ifa_name);
    // The index is 0 if the interface went away during the walk. The family check guarantees that
    // address and mask can be combined.
    if (address && mask && index != 0 && address->is_v4() == mask->is_v4()) out.push_back({index, *address, *mask});
  }
  freeifaddrs(list);
  return out;
}

std::optional<unsigned> arrival_interface(const ip::address& source, const std::vector<LinkPrefix>& prefixes) {
  // Every interface has the same link-local prefix, so matching prefixes would say nothing. The
  // scope id names the interface instead, and it must be one in the snapshot.
  if (source.is_v6() && source.to_v6().is_link_local()) {
    unsigned scope = static_cast<unsigned>(source.to_v6().scope_id());
    for (const auto& p : prefixes) {
      if (p.interface == scope) return scope;
    }
    return std::nullopt;
  }
  // The first match wins when two interfaces share a network. A sender outside all prefixes has no
  // link.
  for (const auto& p : prefixes) {
    if (on_prefix(source, p)) return p.interface;
  }
  return std::nullopt;
}

// Keeps the order of what remains. `interface` is the one the packet arrived on: an address on
// another of this host's networks is dropped too.
std::vector<UdpAddr> on_link(std::vector<UdpAddr> addresses, const ip::address& source, unsigned interface,
                             const std::vector<LinkPrefix>& prefixes) {
  auto dialable = [&](const UdpAddr& a) {
    const auto& ip = a.address();
    // Comes first so that a link-local source stays; the checks below would remove it.
    if (same_host(ip, source)) return true;
    if (ip.is_unspecified() || ip.is_multicast() || ip.is_loopback()) return false;
    if (ip.is_v4() && ip.to_v4() == ip::address_v4::broadcast()) return false;
    // A link-local address read from a record names no interface.
    if (ip.is_v6() && ip.to_v6().is_link_local()) return false;
    for (const auto& p : prefixes) {
      if (p.interface != interface || !on_prefix(ip, p)) continue;
      // Neither the network's nor its broadcast address.
      if (ip.is_v4() && p.mask.to_v4().to_uint() < 0xfffffffeu) {
        auto host = ip.to_v4().to_uint() & ~p.mask.to_v4().to_uint();
        if (host == 0 || host == ~p.mask.to_v4().to_uint()) return false;
      }
      return true;
    }
    return false;
  };
  addresses.erase(std::remove_if(addresses.begin(), addresses.end(), [&](const UdpAddr& a) { return !dialable(a); }),
                  addresses.end());
  return addresses;
}

// Remembers ids that NodeId::from_bytes accepted, so repeated announcements skip that step.
// Refused bytes are not remembered and are tried again each time. There is no lock, so callers
// must not share one between threads unguarded.
std::optional<NodeId> KnownNodeIds::from_bytes(ByteView raw) {
  if (raw.size() != 32) return std::nullopt;
  NodeId::Bytes key;
  std::copy(raw.begin(), raw.end(), key.begin());
  if (auto it = known_.find(key); it != known_.end()) return it->second;
  auto id = NodeId::from_bytes(raw);
  if (!id) return std::nullopt;
  // At capacity the whole map is emptied instead of choosing a victim; this bounds memory and
  // costs only repeated conversions.
  if (known_.size() >= capacity_) known_.clear();
  known_.emplace(key, *id);
  return id;
}

// The service "chat" becomes the labels "_chat", "_udp", "local".
Name service_name(std::string_view service) { return {"_" + std::string(service), "_udp", "local"}; }

// A DNS label holds at most 63 bytes. The id's 64 hex digits would not fit, while base32 needs 52
// characters; bytes_from_label() reads it back.
std::string instance_label(const NodeId& id) { return to_base32(id.span()); }

// A ttl of 0 makes the same records a goodbye.
Message announcement(const Name& service, const NodeId& id, const std::vector<UdpAddr>& addresses, std::uint32_t ttl) {
  std::string label = instance_label(id);
  Name instance = child(label, service);
  Name host{label, "local"};
  std::uint16_t port = 0;
  // SRV has room for a single port: that of the first IPv4 address, else of the first address,
  // else 0. With port 7000 on IPv6 and 7001 on IPv4 it says 7001; the "a=" strings keep each
  // address with its own port.
  auto v4 = std::find_if(addresses.begin(), addresses.end(), [](const UdpAddr& a) { return a.address().is_v4(); });
  if (v4 != addresses.end())
    port = v4->port();
  else if (!addresses.empty())
    port = addresses.front().port();

  Message m;
  m.flags = kFlagResponse;
  // All nodes of a service share the PTR's name, so this record has false where the others, whose
  // names are this node's alone, have true.
  m.records.push_back({service, kPtr, false, ttl, Ptr{instance}});
  m.records.push_back({instance, kSrv, true, ttl, Srv{0, 0, port, host}});
  Txt txt;
  txt.strings = {"v=1", "id=" + id.hex()};
  std::size_t n = 0;
  for (const auto& a : addresses) {
    // The same cap the reader applies in add_address(), so nothing is sent that it would discard.
    if (n++ == kMaxAddressesPerNode) break;
    txt.strings.push_back("a=" + socket_text(a));
  }
  m.records.push_back({instance, kTxt, true, ttl, std::move(txt)});
  std::vector<ip::address> ips;
  for (const auto& a : addresses) {
    // Address records carry no port, so one IP listed with several ports needs just one record.
    if (std::find(ips.begin(), ips.end(), a.address()) != ips.end()) continue;
    ips.push_back(a.address());
    if (a.address().is_v4())
      m.records.push_back({host, kA, true, ttl, a.address().to_v4()});
    else
      m.records.push_back({host, kAaaa, true, ttl, a.address().to_v6()});
  }
  return m;
}

Message browse_query(const Name& service) {
  Message m;
  m.questions.push_back({service, kPtr, false});
  return m;
}

// Each name is matched with the record types announced for it: a PTR question for the host name,
// for example, gets no answer. One match is enough, as the reply is the full announcement anyway.
bool asks_for(const Message& query, const Name& service, const NodeId& id) {
  std::string label = instance_label(id);
  Name instance = child(label, service);
  Name host{label, "local"};
  for (const auto& q : query.questions) {
    bool any = q.type == kAny;
    if (same_name(q.name, service) && (any || q.type == kPtr)) return true;
    if (same_name(q.name, instance) && (any || q.type == kSrv || q.type == kTxt)) return true;
    if (same_name(q.name, host) && (any || q.type == kA || q.type == kAaaa)) return true;
  }
  return false;
}

// Works in two passes: the first collects the instances named in the packet, the second gathers
// each one's records, wherever they stand. A sighting may come back without id or addresses; the
// caller has to handle both.
std::vector<Sighting> read_sightings(const Message& m, const Name& service, const std::optional<UdpAddr>& source,
                                     KnownNodeIds& known) {
  // Instances named by a PTR of the service, or by SRV/TXT records under it.
  std::vector<Name> instances;
  // Runs parallel to instances. Empty until a PTR names the instance, so one first met through SRV
  // or TXT can still receive its PTR's TTL later; the first PTR counts.
  std::vector<std::optional<std::uint32_t>> ptr_ttls;
  auto note = [&](const Name& n, std::optional<std::uint32_t> ttl) {
    for (std::size_t i = 0; i < instances.size(); ++i) {
      if (same_name(instances[i], n)) {
        if (ttl && !ptr_ttls[i]) ptr_ttls[i] = ttl;
        return;
      }
    }
    instances.push_back(n);
    ptr_ttls.push_back(ttl);
  };
  for (const auto& r : m.records) {
    if (r.type == kPtr && same_name(r.name, service)) {
      // std::get throws on another alternative, so this relies on the parser storing data that
      // fits the record type.
      const auto& target = std::get<Ptr>(r.data).target;
      if (under(target, service)) note(target, r.ttl);
    } else if ((r.type == kSrv || r.type == kTxt) && under(r.name, service)) {
      note(r.name, std::nullopt);
    }
  }

  std::vector<Sighting> out;
  for (std::size_t i = 0; i < instances.size(); ++i) {
    const Name& instance = instances[i];
    const Srv* srv = nullptr;
    const Txt* txt = nullptr;
    // The PTR's TTL decides. Without one, the first SRV or TXT record found supplies it.
    std::optional<std::uint32_t> ttl = ptr_ttls[i];
    for (const auto& r : m.records) {
      if (!same_name(r.name, instance)) continue;
      if (r.type == kSrv && !srv) {
        srv = &std::get<Srv>(r.data);
        if (!ttl) ttl = r.ttl;
      } else if (r.type == kTxt && !txt) {
        txt = &std::get<Txt>(r.data);
        if (!ttl) ttl = r.ttl;
      }
    }
    Sighting s;
    s.instance = lower_dotted(instance);
    s.ttl = ttl.value_or(0);
    std::optional<NodeId> txt_id;
    bool txt_id_bad = false;
    if (txt) {
      for (const auto& entry : txt->strings) {
        // Only the first "id=" counts, and a bad one is not replaced by a later good one.
        if (entry.rfind("id=", 0) == 0 && !txt_id && !txt_id_bad) {
          txt_id = id_from_hex(std::string_view(entry).substr(3), known);
          txt_id_bad = !txt_id;
        } else if (entry.rfind("a=", 0) == 0) {
          if (auto a = read_socket_text(std::string_view(entry).substr(2))) add_address(s.addresses, *a);
        }
      }
    }
    // An unreadable id drops the instance rather than falling back on the label.
    if (txt_id_bad) continue;
    std::optional<NodeId> label_id;
    // The label may be any text, so failing to decode is fine. If it has the same bytes as the TXT
    // id, that id is reused without a lookup.
    if (auto raw = bytes_from_label(instance.front()))
      label_id = txt_id && txt_id->bytes() == *raw ? txt_id : known.from_bytes(*raw);
    // Two valid but different ids contradict each other, so neither is believed.
    if (txt_id && label_id && *txt_id != *label_id) continue;
    s.id = txt_id ? txt_id : label_id;
    // Port 0 is what announcement() writes when it has no address, so there is nothing to pair the
    // address records with.
    if (srv && srv->port != 0) {
      for (const auto& r : m.records) {
        if (!same_name(r.name, srv->target)) continue;
        if (const auto* v4 = std::get_if<ip::address_v4>(&r.data)) add_address(s.addresses, UdpAddr(*v4, srv->port));
        // A link-local record has no interface; the packet's source carries one.
        if (const auto* v6 = std::get_if<ip::address_v6>(&r.data); v6 && !v6->is_link_local())
          add_address(s.addresses, UdpAddr(*v6, srv->port));
      }
      // Added last, after the addresses the node listed itself. The sender's own port is not used:
      // it belongs to multicast DNS, while the SRV port is the node's.
      if (source) add_address(s.addresses, UdpAddr(source->address(), srv->port));
    }
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace spindlecrest::p2p::mdns
