/*
 * Stores and looks up address records on a relay over HTTP, and converts socket addresses to and
 * from text. Both record calls go through `request()`, which opens a connection for a single
 * exchange, with TLS when the URL asks for it. Transport failures throw from there, while the
 * callers judge the status. A fetched record is accepted only after its content, its node and its
 * age have been checked here.
 */
#include "p2p/relay/records.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <fmt/format.h>

#include <charconv>
#include <cstdlib>

#include "core/app_error.hpp"
#include "core/time.hpp"
#include "p2p/relay/transport.hpp"

namespace spindlecrest::p2p::relay {

namespace {

namespace http = beast::http;
const auto kTuple = asio::as_tuple(asio::use_awaitable);

struct Reply {
  unsigned status = 0;
  std::string body;
};

// Works on a plain or a TLS stream alike. The body limit is set before reading, so a larger answer
// fails the read instead of filling memory.
template <class Stream>
Task<Reply> exchange(Stream& stream, const RelayUrl& url, http::request<http::string_body>& req) {
  auto [wec, wn] = co_await http::async_write(stream, req, kTuple);
  if (wec) throw_step(url, "could not send the request", wec);
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(kMaxRecordBody);
  auto [rec, rn] = co_await http::async_read(stream, buffer, parser, kTuple);
  if (rec) throw_step(url, "no answer", rec);
  co_return Reply{parser.get().result_int(), parser.get().body()};
}

// The body is used for PUT only. The connection ends with the reply, hence no keep-alive.
Task<Reply> request(const RelayUrl& url, const std::string& trust_file, http::verb verb, const NodeId& node,
                    std::string body, Ms timeout) {
  http::request<http::string_body> req{verb, url.target("v1/nodes/" + node.hex()), 11};
  req.set(http::field::host, url.authority);
  req.keep_alive(false);
  if (verb == http::verb::put) {
    req.set(http::field::content_type, "application/json");
    req.body() = std::move(body);
    // Sets Content-Length from the body, so it has to come after the body is assigned.
    req.prepare_payload();
  }
  auto tcp = co_await connect_tcp(url, timeout);
  if (!url.tls) co_return co_await exchange(tcp, url, req);
  auto ctx = client_tls_context(trust_file);
  TlsStream stream(std::move(tcp), ctx);
  expect_host(stream, url);
  auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::client, kTuple);
  if (hec) throw_step(url, "TLS handshake failed", hec);
  co_return co_await exchange(stream, url, req);
}

// Makes a relay's answer fit for an error message: one line, at most 200 bytes, printable ASCII. A
// tab in "bad\tkey" becomes "bad?key", and each byte of a UTF-8 character becomes its own '?'.
std::string first_line(std::string text) {
  auto end = text.find('\n');
  if (end != std::string::npos) text.resize(end);
  if (text.size() > 200) text.resize(200);
  for (auto& c : text)
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e) c = '?';
  return text;
}

}  // namespace

Task<void> publish_record(const RelayUrl& url, const std::string& trust_file, const AddrRecord& record,
                          RecordTimings timings) {
  auto reply = co_await request(url, trust_file, http::verb::put, record.node, record_json(record), timings.request);
  // Integer division accepts the whole 2xx range: 204 / 100 is 2.
  if (reply.status / 100 != 2)
    throw AppError::net(
        fmt::format("relay {} refused the address record: {} {}", url.text, reply.status, first_line(reply.body)));
}

Task<std::optional<AddrRecord>> fetch_record(const RelayUrl& url, const std::string& trust_file, const NodeId& node,
                                             RecordTimings timings) {
  auto reply = co_await request(url, trust_file, http::verb::get, node, {}, timings.request);
  // No record is an ordinary result, so it is told apart from the other statuses, which throw.
  if (reply.status == 404) co_return std::nullopt;
  if (reply.status != 200)
    throw AppError::net(fmt::format("relay {}: record lookup answered {}", url.text, reply.status));
  std::string why;
  auto record = read_record(reply.body, why);
  if (!record) throw AppError::net(fmt::format("relay {}: {}", url.text, why));
  // A record can read well and still belong to someone else, so the node is compared with the one
  // asked for.
  if (record->node != node) throw AppError::net(fmt::format("relay {}: the record is of another node", url.text));
  auto now = now_ms();
  // Clocks may differ by `skew` either way. With the defaults, a timestamp passes from 40 minutes
  // ago (30 of lifetime and 10 of skew) to 10 minutes ahead.
  if (record->ts > now + timings.skew.count() || record->ts < now - timings.ttl.count() - timings.skew.count())
    throw AppError::net(fmt::format("relay {}: the record is out of date", url.text));
  co_return record;
}

std::string socket_text(const UdpAddr& a) {
  // The brackets keep the colons of an IPv6 address apart from the one before the port, as in
  // "[::1]:443".
  return a.address().is_v6() ? fmt::format("[{}]:{}", a.address().to_string(), a.port())
                             : fmt::format("{}:{}", a.address().to_string(), a.port());
}

std::vector<UdpAddr> socket_addresses(const std::vector<std::string>& texts) {
  std::vector<UdpAddr> out;
  for (const auto& text : texts) {
    // The last colon is the separator, since an IPv6 host has colons of its own.
    auto colon = text.rfind(':');
    if (colon == std::string::npos) continue;
    std::string host = text.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    unsigned port = 0;
    auto p = std::string_view(text).substr(colon + 1);
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), port);
    // The whole rest must be a number from 1 to 65535. "80x" stops early, an empty port gives an
    // error and "70000" is out of range, so each of these entries is skipped.
    if (ec != std::errc() || end != p.data() + p.size() || port == 0 || port > 65535) continue;
    boost::system::error_code aec;
    auto addr = asio::ip::make_address(host, aec);
    if (aec) continue;
    out.emplace_back(addr, static_cast<std::uint16_t>(port));
  }
  return out;
}

}  // namespace spindlecrest::p2p::relay
