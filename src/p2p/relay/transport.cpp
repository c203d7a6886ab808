/*
 * Prepares the pieces of a relay connection: a verifying TLS context, a connected TCP stream and
 * the host check for the TLS stream built on it. Failed resolve and connect steps leave through
 * throw_step(), so their errors name the relay and the step. expect_host() has to run before the
 * handshake, which is when the certificate is checked and SNI is sent.
 */
#include "p2p/relay/transport.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "core/app_error.hpp"

namespace spindlecrest::p2p::relay {

asio::ssl::context client_tls_context(const std::string& trust_file) {
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  boost::system::error_code ec;
  ctx.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                      asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1,
                  ec);
  ctx.set_verify_mode(asio::ssl::verify_peer, ec);
  if (trust_file.empty()) {
    ctx.set_default_verify_paths(ec);
  } else {
    ctx.load_verify_file(trust_file, ec);
  }
  if (ec) throw AppError::net(fmt::format("could not load trusted certificates: {}", ec.message()));
  return ctx;
}

Task<beast::tcp_stream> connect_tcp(const RelayUrl& url, std::chrono::milliseconds timeout) {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::resolver resolver(ex);
  beast::tcp_stream stream(ex);
  // The deadline is fixed before the name is resolved, so time spent resolving is taken from what
  // the connect has left.
  stream.expires_after(timeout);
  auto [rec, results] = co_await resolver.async_resolve(url.host, url.port, asio::as_tuple(asio::use_awaitable));
  if (rec) throw_step(url, "could not resolve the host", rec);
  auto [cec, ep] = co_await stream.async_connect(results, asio::as_tuple(asio::use_awaitable));
  if (cec) throw_step(url, "could not connect", cec);
  boost::system::error_code ignored;
  // A failure here is ignored because the option only affects delay; the connection works without
  // it.
  stream.socket().set_option(asio::ip::tcp::no_delay(true), ignored);
  co_return stream;
}

void expect_host(TlsStream& stream, const RelayUrl& url) {
  SSL* ssl = stream.native_handle();
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  boost::system::error_code ec;
  asio::ip::make_address(url.host, ec);
  // A host that parses as an IP address is matched against the certificate's address entries, and
  // gets no SNI because SNI carries only DNS names.
  if (!ec) {
    X509_VERIFY_PARAM_set1_ip_asc(param, url.host.c_str());
  } else {
    // A certificate for "*.example" style names still matches, but one with a wildcard inside a
    // label, such as "r*.example", does not.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    X509_VERIFY_PARAM_set1_host(param, url.host.c_str(), 0);
    SSL_set_tlsext_host_name(ssl, url.host.c_str());
  }
}

void throw_step(const RelayUrl& url, std::string_view what, const boost::system::error_code& ec) {
  throw AppError::net(fmt::format("relay {}: {}: {}", url.text, what, ec.message()));
}

}  // namespace spindlecrest::p2p::relay
