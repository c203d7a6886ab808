// The HTTP upgrade that starts a relay session's WebSocket, on either side.
#pragma once

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace spindlecrest::p2p::relay {

namespace http = boost::beast::http;

// The client's request; `key` from websocket_key().
http::request<http::empty_body> upgrade_request(std::string_view authority, std::string_view target,
                                                std::string_view key);
// Why `res` does not accept the upgrade asked with `key`; nothing when it does.
std::optional<std::string> upgrade_refusal(const http::response<http::empty_body>& res, std::string_view key);
// The server's 101 answer; nothing when `req` is not a valid WebSocket upgrade.
std::optional<http::response<http::empty_body>> upgrade_response(const http::request<http::string_body>& req);

}  // namespace spindlecrest::p2p::relay
