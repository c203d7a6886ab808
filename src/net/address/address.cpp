/*
 * Turns a pasted share address into a node id and a list of normalised addresses without repeats.
 * parse_peer_address splits the text at the first "@", reads the left side as the node id and
 * passes each piece of the right side to read_piece, which tries relay URL, socket address, bare
 * IP and host name in that order. Pieces come back as normalised text, so plain string comparison
 * finds duplicates. A piece that fits no form throws a Validation error and ends the whole parse.
 * Host names are checked for shape only and are not looked up here.
 */
#include "net/address/address.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>

#include <algorithm>
#include <array>

#include "core/app_error.hpp"
#include "core/base32.hpp"
#include "core/text.hpp"
#include "net/node/node_config.hpp"
#include "net/relay_url.hpp"

namespace spindlecrest::net {

namespace {

namespace ip = boost::asio::ip;

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Takes only characters is_lower_hex has accepted: '7' gives 7 and 'f' gives 15, while an
// upper-case letter would give a wrong number.
int hex_value(char c) { return c <= '9' ? c - '0' : c - 'a' + 10; }

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return out;
}

std::optional<std::uint16_t> decimal_port(std::string_view text, bool allow_plus) {
  // Drops one plus at most: "+80" is 80, a lone "+" is then empty and refused, and "++80" fails on
  // its second plus.
  if (allow_plus && !text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  // Leading zeros are digits like any other: "000022" is 22.
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Checked after each digit, so value is at most 65535 when it is next multiplied and a long
    // run of digits can't overflow. "65536" stops here with 6553 * 10 + 6.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

// The brackets keep an IPv6 address's own colons apart from the one before the port: "::1" with
// port 80 becomes "[::1]:80".
std::string socket_text(const ip::address& addr, std::uint16_t port) {
  if (addr.is_v6()) return "[" + addr.to_string() + "]:" + std::to_string(port);
  return addr.to_string() + ":" + std::to_string(port);
}

// "a.b.c.d:port" or "[v6]:port".
std::optional<std::string> socket_address(std::string_view piece) {
  boost::system::error_code ec;
  if (!piece.empty() && piece.front() == '[') {
    auto close = piece.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    // In "[::1]:80" close is 4, so the address is the 3 characters from index 1 and the port
    // starts at index 6.
    auto addr = ip::make_address_v6(std::string(piece.substr(1, close - 1)), ec);
    auto port = decimal_port(piece.substr(close + 2), false);
    if (ec || !port) return std::nullopt;
    return socket_text(addr, *port);
  }
  // Unbracketed IPv6 text also gets this far, but what stands before its last colon is no IPv4
  // address, so it yields nothing and is left to bare_ip.
  auto colon = piece.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto addr = ip::make_address_v4(std::string(piece.substr(0, colon)), ec);
  auto port = decimal_port(piece.substr(colon + 1), false);
  if (ec || !port) return std::nullopt;
  return socket_text(addr, *port);
}

// For an address without a port: "[::1]" and "::1" read the same, and both get kDefaultPeerPort.
std::optional<std::string> bare_ip(std::string_view piece) {
  while (!piece.empty() && piece.front() == '[') piece.remove_prefix(1);
  while (!piece.empty() && piece.back() == ']') piece.remove_suffix(1);
  boost::system::error_code ec;
  auto addr = ip::make_address(std::string(piece), ec);
  if (ec) return std::nullopt;
  return socket_text(addr, kDefaultPeerPort);
}

// Limits are 253 characters in all and 63 a label, in ASCII letters, digits, "-" and "_". An empty
// label passes, which lets a name with a trailing dot such as "example.org." through.
bool valid_host(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  std::size_t start = 0;
  // The bound includes host.size(): after a trailing dot, start equals the size, the last label is
  // empty and the missing next dot ends the loop.
  while (start <= host.size()) {
    auto dot = host.find('.', start);
    auto label = host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.size() > 63) return false;
    if (!label.empty()) {
      if (label.front() == '-') return false;
      for (char c : label) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok) return false;
      }
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return true;
}

// The last form tried, so it throws where the earlier ones return nothing. Without a colon the
// whole piece is the host; with one, a valid port must follow it. Port 0 reads as a number but is
// refused together with bad host names.
std::string host_address(std::string_view piece) {
  std::string_view host = piece;
  std::uint16_t port = kDefaultPeerPort;
  auto colon = piece.rfind(':');
  if (colon != std::string_view::npos) {
    auto parsed = decimal_port(piece.substr(colon + 1), true);
    if (!parsed) throw AppError::validation("Invalid port in " + std::string(piece));
    port = *parsed;
    host = piece.substr(0, colon);
  }
  if (!valid_host(host) || port == 0) throw AppError::validation("Invalid address: " + std::string(piece));
  return lower_ascii(host) + ":" + std::to_string(port);
}

std::string read_piece(std::string_view piece) {
  auto lowered = lower_ascii(piece.substr(0, 8));
  // Once a scheme is seen the piece must be a relay URL. Falling through would have host_address
  // complain about a port instead.
  if (lowered.rfind("https://", 0) == 0 || lowered.rfind("http://", 0) == 0) {
    auto url = parse_relay_url(piece);
    if (!url) throw AppError::validation("Invalid relay URL: " + std::string(piece));
    return *url;
  }
  if (auto addr = socket_address(piece)) return *addr;
  if (auto addr = bare_ip(piece)) return *addr;
  return host_address(piece);
}

}  // namespace

namespace {

// The 32 bytes a node id text spells (64 lower-case hex digits, or base32), whether or not they
// are a key.
std::optional<std::vector<std::uint8_t>> node_id_bytes(std::string_view text) {
  std::vector<std::uint8_t> bytes;
  // The length picks the alphabet: 32 bytes take 52 characters of unpadded base32, so 64
  // characters can only be meant as hex.
  if (text.size() == 64) {
    if (!std::all_of(text.begin(), text.end(), is_lower_hex)) return std::nullopt;
    for (std::size_t i = 0; i < 64; i += 2)
      bytes.push_back(static_cast<std::uint8_t>(hex_value(text[i]) * 16 + hex_value(text[i + 1])));
  } else {
    auto decoded = from_base32(text);
    if (!decoded || decoded->size() != 32) return std::nullopt;
    bytes = std::move(*decoded);
  }
  return bytes;
}

}  // namespace

std::optional<p2p::NodeId> parse_node_id_text(std::string_view text) {
  auto bytes = node_id_bytes(text);
  if (!bytes) return std::nullopt;
  return p2p::NodeId::from_bytes(*bytes);
}

PeerAddress parse_peer_address(std::string_view text) {
  text = trim_unicode_space(text);
  auto at = text.find('@');
  // Without "@", at is npos: the whole text is the id and the list stays empty, which is valid and
  // gives a peer with no addresses.
  std::string_view id_text = text.substr(0, at);
  std::string_view list = at == std::string_view::npos ? std::string_view{} : text.substr(at + 1);
  id_text = trim_unicode_space(id_text);
  auto id = parse_node_id_text(id_text);
  // Bytes that decode but make no key mean a mistyped id, which deserves another message than text
  // that was never an id.
  if (!id && node_id_bytes(id_text)) {
    throw AppError::validation(
        "That node ID isn't any device's: a character of it is wrong. Copy the share address again from the other "
        "device.");
  }
  if (!id) {
    throw AppError::validation(
        "That isn't a node ID. Paste the other device's share address, shown in its Network & peers under This "
        "device.");
  }
  PeerAddress out{*id, {}};
  std::size_t start = 0;
  while (start < list.size()) {
    // A comma followed by a space gives an empty piece between the two separators, skipped below.
    auto end = list.find_first_of(", \n\t", start);
    if (end == std::string_view::npos) end = list.size();
    auto piece = trim_unicode_space(list.substr(start, end - start));
    start = end + 1;
    if (piece.empty()) continue;
    auto address = read_piece(piece);
    if (std::find(out.addresses.begin(), out.addresses.end(), address) == out.addresses.end())
      out.addresses.push_back(std::move(address));
  }
  // Counted after duplicates are dropped, so one address pasted twenty times counts once.
  if (out.addresses.size() > kMaxPeerAddresses) throw AppError::validation("Too many addresses (16 at most)");
  return out;
}

}  // namespace spindlecrest::net
