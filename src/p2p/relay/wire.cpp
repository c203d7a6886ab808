/*
 * Converts between the relay protocol's bytes, URLs and JSON and their typed forms. Session
 * messages are one type byte followed by fixed-size fields, with a packet, if there is one, as the
 * unprefixed rest. Relay URLs are normalised once by parse_url(), and the parts it yields serve
 * connecting, request targets and the signed authority. Address records are signed over the bytes
 * from record_signing_bytes(), not over their JSON, so sign_record() and read_record() must build
 * exactly the same bytes.
 */
#include "p2p/relay/wire.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <algorithm>
#include <cstring>

#include "core/app_error.hpp"
#include "core/hex.hpp"
#include "core/json.hpp"

namespace spindlecrest::p2p::relay {

namespace {

// The two contexts differ, so a signature made for a relay login can't pass as one for an address
// record. Changing either text invalidates the signatures made with it.
constexpr std::string_view kAuthContext = "spindlecrest/relay-auth/v1";
constexpr std::string_view kRecordContext = "spindlecrest/addr-record/v1";
constexpr std::string_view kRelayService = "v1/relay";
constexpr std::string_view kNodesService = "v1/nodes/";
constexpr std::size_t kMaxUrl = 512;
constexpr std::size_t kMaxAddr = 64;

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Big-endian: 258 is written as 0, 0, 1, 2.
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// The length prefix keeps neighbouring fields apart: "ab" then "c" gives other bytes than "a" then
// "bc".
void put_field(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes) {
  put_u32(out, static_cast<std::uint32_t>(bytes.size()));
  out.insert(out.end(), bytes.begin(), bytes.end());
}

void put_field(std::vector<std::uint8_t>& out, std::string_view text) {
  put_field(out, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// The path before "/<service>" when `target` ends with it (query ignored).
std::optional<std::string_view> before_service(std::string_view target, std::string_view service) {
  // Without a '?' find() returns npos, and substr() then keeps the whole target.
  target = target.substr(0, target.find('?'));
  if (target.size() <= service.size() || target.substr(target.size() - service.size()) != service) return std::nullopt;
  auto base = target.substr(0, target.size() - service.size());
  // For "v1/relay", the target "/x/v1/relay" gives "/x/", but "/xv1/relay" is refused because its
  // base "/x" does not end in a slash.
  if (base.empty() || base.back() != '/') return std::nullopt;
  return base;
}

}  // namespace

namespace {

constexpr std::size_t kId = 32;

// Reads out.size() bytes without a check of its own, so callers compare the message length first.
template <class T>
void copy_id(T& out, const std::uint8_t* from) {
  std::memcpy(out.data(), from, out.size());
}

void append(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

}  // namespace

std::optional<ClientMsg> read_client_message(std::span<const std::uint8_t> m) {
  if (m.empty() || m.size() > kMaxMessage) return std::nullopt;
  switch (static_cast<Msg>(m[0])) {
    case Msg::Auth: {
      // Exactly 97 bytes: 1 for the type, 32 for the node id and 64 for the signature.
      if (m.size() != 1 + kId + 64) return std::nullopt;
      AuthMsg a;
      copy_id(a.node, m.data() + 1);
      copy_id(a.sig, m.data() + 1 + kId);
      return a;
    }
    case Msg::Send: {
      if (m.size() < 1 + kId) return std::nullopt;
      SendMsg s;
      copy_id(s.dst, m.data() + 1);
      // The packet is a view into `m`, so the caller's buffer must outlive the returned message. A
      // Send of just 33 bytes is accepted with an empty packet.
      s.packet = m.subspan(1 + kId);
      return s;
    }
    default: return std::nullopt;
  }
}

std::optional<ServerMsg> read_server_message(std::span<const std::uint8_t> m) {
  if (m.empty() || m.size() > kMaxMessage) return std::nullopt;
  switch (static_cast<Msg>(m[0])) {
    case Msg::Challenge: {
      if (m.size() != 2 + kChallengeSize) return std::nullopt;
      ChallengeMsg c;
      // The version is only passed on; comparing it with kProtocolVersion is left to the caller.
      c.version = m[1];
      copy_id(c.challenge, m.data() + 2);
      return c;
    }
    case Msg::AuthOk:
      if (m.size() != 1) return std::nullopt;
      return AuthOkMsg{};
    case Msg::Deliver: {
      if (m.size() < 1 + kId) return std::nullopt;
      DeliverMsg d;
      copy_id(d.src, m.data() + 1);
      d.packet = m.subspan(1 + kId);
      return d;
    }
    case Msg::NoSession: {
      if (m.size() != 1 + kId) return std::nullopt;
      NoSessionMsg n;
      copy_id(n.node, m.data() + 1);
      return n;
    }
    default: return std::nullopt;
  }
}

// The size is not checked here. The header takes 33 bytes, so a packet above 2015 bytes makes a
// message that the readers refuse for exceeding kMaxMessage.
std::vector<std::uint8_t> encode(const ClientMsg& message) {
  std::vector<std::uint8_t> out;
  if (const auto* a = std::get_if<AuthMsg>(&message)) {
    out.push_back(static_cast<std::uint8_t>(Msg::Auth));
    append(out, a->node);
    append(out, a->sig);
  } else {
    const auto& s = std::get<SendMsg>(message);
    out.reserve(1 + kId + s.packet.size());
    out.push_back(static_cast<std::uint8_t>(Msg::Send));
    append(out, s.dst);
    append(out, s.packet);
  }
  return out;
}

std::vector<std::uint8_t> encode(const ServerMsg& message) {
  std::vector<std::uint8_t> out;
  std::visit(
      [&](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, ChallengeMsg>) {
          out.push_back(static_cast<std::uint8_t>(Msg::Challenge));
          out.push_back(m.version);
          append(out, m.challenge);
        } else if constexpr (std::is_same_v<T, AuthOkMsg>) {
          out.push_back(static_cast<std::uint8_t>(Msg::AuthOk));
        } else if constexpr (std::is_same_v<T, DeliverMsg>) {
          out.reserve(1 + kId + m.packet.size());
          out.push_back(static_cast<std::uint8_t>(Msg::Deliver));
          append(out, m.src);
          append(out, m.packet);
        } else {
          // The last branch takes whatever type is left, now NoSessionMsg. A new ServerMsg type
          // needs its own branch above, or it is sent as NoSession if it happens to have a `node`
          // field.
          out.push_back(static_cast<std::uint8_t>(Msg::NoSession));
          append(out, m.node);
        }
      },
      message);
  return out;
}

std::optional<RelayUrl> parse_url(std::string_view text) {
  if (text.size() > kMaxUrl) return std::nullopt;
  auto parsed = boost::urls::parse_absolute_uri(text);
  if (!parsed) return std::nullopt;
  // parse_absolute_uri() returns a view of `text`; the copy is needed because normalize() edits
  // the URL in place.
  boost::urls::url url(*parsed);
  url.normalize();
  if (url.scheme() != "http" && url.scheme() != "https") return std::nullopt;
  if (!url.has_authority() || url.host().empty() || url.has_userinfo()) return std::nullopt;
  if (url.encoded_path().empty()) url.set_path_absolute(true);
  RelayUrl out;
  out.text = std::string(url.buffer());
  out.tls = url.scheme() == "https";
  out.host =
      url.host_type() == boost::urls::host_type::ipv6 ? url.host_ipv6_address().to_string() : lower(url.host_address());
  out.port = url.has_port() ? std::string(url.port()) : (out.tls ? "443" : "80");
  // The port stays as it was written: "r.example:443" and "r.example" connect to the same port
  // over https but are different authorities, and so give different auth_message() bytes.
  out.authority = lower(url.encoded_host_and_port());
  out.base_path = std::string(url.encoded_path());
  // A path "/x" becomes "/x/", so target("v1/relay") gives "/x/v1/relay". A query remains in
  // `text` but is not part of base_path.
  if (out.base_path.back() != '/') out.base_path += '/';
  return out;
}

std::optional<std::string> normalise_url(std::string_view text) {
  auto url = parse_url(text);
  if (!url) return std::nullopt;
  return url->text;
}

// Signing the authority ties the answer to one relay, so it does not verify for another. The
// challenge has a fixed size in the protocol, so the authority can follow it without a length
// prefix.
std::vector<std::uint8_t> auth_message(std::span<const std::uint8_t> challenge, std::string_view authority) {
  std::vector<std::uint8_t> out(kAuthContext.begin(), kAuthContext.end());
  out.push_back(0);
  out.insert(out.end(), challenge.begin(), challenge.end());
  out.insert(out.end(), authority.begin(), authority.end());
  return out;
}

bool is_relay_target(std::string_view target) { return before_service(target, kRelayService).has_value(); }

std::optional<NodeId> record_node_of(std::string_view target) {
  target = target.substr(0, target.find('?'));
  // Searches from the end, so a base path that itself contains "v1/nodes/" still works. The slash
  // test refuses a match in the middle of a path segment, as in "/xv1/nodes/".
  auto at = target.rfind(kNodesService);
  if (at == std::string_view::npos || at == 0 || target[at - 1] != '/') return std::nullopt;
  auto hex = target.substr(at + kNodesService.size());
  // 64 hex digits make a 32-byte id; the exact length also refuses a trailing slash or further
  // path segments.
  if (hex.size() != 64) return std::nullopt;
  return NodeId::parse(hex);
}

// Field order and widths are part of the signed format: any change here makes existing signatures
// fail.
std::vector<std::uint8_t> record_signing_bytes(const AddrRecord& record) {
  std::vector<std::uint8_t> out(kRecordContext.begin(), kRecordContext.end());
  out.push_back(0);
  const std::uint8_t version = kProtocolVersion;
  put_field(out, std::span(&version, 1));
  put_field(out, record.node.span());
  put_field(out, record.relay);
  // The count comes before the addresses so that the end of the list is also covered
  // unambiguously.
  put_u32(out, static_cast<std::uint32_t>(record.addrs.size()));
  for (const auto& a : record.addrs) put_field(out, a);
  std::array<std::uint8_t, 8> ts{};
  // Writes the timestamp big-endian: byte 0 is shifted by 56 and byte 7 by 0.
  for (std::size_t i = 0; i < 8; ++i)
    ts[i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(record.ts) >> (56 - 8 * i));
  put_field(out, ts);
  return out;
}

AddrRecord sign_record(const SecretKey& key, std::string relay, std::vector<std::string> addrs, std::int64_t ts) {
  // The signature starts out zeroed and is filled in next; record_signing_bytes() does not read
  // it, so signer and verifier get the same input.
  AddrRecord r{key.public_key(), std::move(relay), std::move(addrs), ts, {}};
  r.sig = ed25519_sign(key.seed(), record_signing_bytes(r));
  return r;
}

// The reader rebuilds the signed bytes from the parsed values, so key order and spacing in this
// JSON do not affect the signature.
std::string record_json(const AddrRecord& record) {
  Json j;
  j["v"] = kProtocolVersion;
  j["node"] = record.node.hex();
  j["relay"] = record.relay;
  j["addrs"] = record.addrs;
  j["ts"] = record.ts;
  j["sig"] = to_hex(record.sig);
  return j.dump();
}

// Runs the size and field checks first and the signature check last, so malformed input is refused
// before the costly step.
std::optional<AddrRecord> read_record(std::string_view json, std::string& why) {
  if (json.size() > kMaxRecordBody) {
    why = "record too large";
    return std::nullopt;
  }
  Json j;
  try {
    j = parse_json_strict(json);
  } catch (const AppError& e) {
    why = "record is not JSON: " + e.text();
    return std::nullopt;
  }
  auto fail = [&](std::string text) -> std::optional<AddrRecord> {
    why = std::move(text);
    return std::nullopt;
  };
  if (!j.is_object()) return fail("record is not an object");
  auto v = j.find("v");
  // Requires an unsigned integer, so a negative or fractional version is refused before its value
  // is read.
  if (v == j.end() || !v->is_number_unsigned() || v->get<std::uint64_t>() != kProtocolVersion)
    return fail("unknown record version");
  auto node = j.find("node");
  auto relay = j.find("relay");
  auto addrs = j.find("addrs");
  auto ts = j.find("ts");
  auto sig = j.find("sig");
  if (node == j.end() || !node->is_string() || relay == j.end() || !relay->is_string() || addrs == j.end() ||
      !addrs->is_array() || ts == j.end() || !ts->is_number_integer() || sig == j.end() || !sig->is_string())
    return fail("record fields missing or of the wrong type");
  AddrRecord r;
  auto id = NodeId::parse(node->get<std::string>());
  if (!id) return fail("record node is not a node id");
  r.node = *id;
  r.relay = relay->get<std::string>();
  // An empty relay is valid and means that none is given. Other text must parse as a relay URL but
  // is kept as sent, because normalising it would change the signed bytes.
  if (r.relay.size() > kMaxUrl || (!r.relay.empty() && !normalise_url(r.relay)))
    return fail("record relay is not a URL");
  if (addrs->size() > kMaxRecordAddrs) return fail("record has too many addresses");
  for (const auto& a : *addrs) {
    // Addresses are limited to 64 bytes of text each but not parsed here, so readers of `addrs`
    // must expect entries that are no address.
    if (!a.is_string() || a.get<std::string>().size() > kMaxAddr) return fail("record address is not a short text");
    r.addrs.push_back(a.get<std::string>());
  }
  r.ts = ts->get<std::int64_t>();
  if (!from_hex_into(sig->get<std::string>(), r.sig) || sig->get<std::string>().size() != 128)
    return fail("record signature is not 64 bytes of hex");
  // The key comes from the record itself, so success proves that the holder of that node's key
  // signed it, not that it is the node a caller asked for. The age of `ts` is not judged here
  // either.
  if (!ed25519_verify(r.node.span(), record_signing_bytes(r), r.sig)) return fail("record signature does not verify");
  return r;
}

}  // namespace spindlecrest::p2p::relay
