/*
 * Builds and checks both halves of the WebSocket opening handshake without doing any I/O. The
 * client keeps the key it gave upgrade_request() and passes the same one to upgrade_refusal(),
 * which compares the server's accept value with the one derived from that key.
 */
#include "p2p/relay/upgrade.hpp"

#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <fmt/format.h>

#include "crypto/crypto.hpp"
#include "p2p/relay/frames.hpp"

namespace spindlecrest::p2p::relay {

namespace {

// The cast to unsigned char matters: std::tolower is undefined for negative values other than EOF,
// which a plain char may hold.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

}  // namespace

http::request<http::empty_body> upgrade_request(std::string_view authority, std::string_view target,
                                                std::string_view key) {
  // 11 is Beast's notation for HTTP/1.1, the lowest version that allows this upgrade.
  http::request<http::empty_body> req{http::verb::get, target, 11};
  req.set(http::field::host, authority);
  req.set(http::field::upgrade, "websocket");
  req.set(http::field::connection, "Upgrade");
  req.set(http::field::sec_websocket_key, key);
  req.set(http::field::sec_websocket_version, "13");
  return req;
}

std::optional<std::string> upgrade_refusal(const http::response<http::empty_body>& res, std::string_view key) {
  if (res.result() != http::status::switching_protocols) return fmt::format("the server answered {}", res.result_int());
  // An absent field reads as empty text, so a reply without Upgrade or Sec-WebSocket-Accept is
  // refused by the same comparisons.
  if (!iequals(res[http::field::upgrade], "websocket")) return std::string("the server did not upgrade to WebSocket");
  if (res[http::field::sec_websocket_accept] != websocket_accept(key))
    return std::string("the server's Sec-WebSocket-Accept does not match");
  // The request offers no extensions, so a server that names one would use framing the client
  // never agreed to.
  if (!res[http::field::sec_websocket_extensions].empty()) return std::string("the server asked for an extension");
  return std::nullopt;
}

std::optional<http::response<http::empty_body>> upgrade_response(const http::request<http::string_body>& req) {
  if (!boost::beast::websocket::is_upgrade(req) || req[http::field::sec_websocket_version] != "13") return std::nullopt;
  auto key = req[http::field::sec_websocket_key];
  auto nonce = from_base64(std::string_view(key.data(), key.size()));
  // The key must decode to exactly 16 bytes, which is 24 base64 characters with padding.
  if (!nonce || nonce->size() != 16) return std::nullopt;
  http::response<http::empty_body> res{http::status::switching_protocols, req.version()};
  res.set(http::field::upgrade, "websocket");
  res.set(http::field::connection, "Upgrade");
  // The accept value is computed from the key text as received, not from the decoded bytes.
  res.set(http::field::sec_websocket_accept, websocket_accept(std::string_view(key.data(), key.size())));
  return res;
}

}  // namespace spindlecrest::p2p::relay
