// Connections to a relay URL: TCP with a deadline, then TLS with the system's trusted
// certificates (or a given file) checked against the URL's host.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <chrono>
#include <string>

#include "core/runtime.hpp"
#include "p2p/relay/wire.hpp"

namespace spindlecrest::p2p::relay {

namespace beast = boost::beast;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// A client context that verifies peers: the system's roots, or only those in `trust_file`.
asio::ssl::context client_tls_context(const std::string& trust_file);

// Resolves and connects within `timeout` (left set on the stream); throws AppError Net.
Task<beast::tcp_stream> connect_tcp(const RelayUrl& url, std::chrono::milliseconds timeout);

// Sets the name (or address) the certificate must show and the SNI name.
void expect_host(TlsStream& stream, const RelayUrl& url);

// Throws AppError Net "relay {url}: {what}: {reason}" for a failed step.
[[noreturn]] void throw_step(const RelayUrl& url, std::string_view what, const boost::system::error_code& ec);

}  // namespace spindlecrest::p2p::relay
