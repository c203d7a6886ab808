// The embedded front-end: its files, Brotli-compressed at build time, and the policy every page gets.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace spindlecrest {

struct EmbeddedAsset {
  std::string_view path;  // "/index.html", "/assets/app.js"
  std::string_view mime;
  std::string_view brotli;  // the compressed bytes
  std::size_t size;         // the size once decompressed
};

// The content security policy sent with every embedded page.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; connect-src ipc: http://ipc.localhost";

// The same policy with `sources` added to its connect-src (a transport of the test host).
std::string content_security_policy_with_connect(std::string_view sources);

std::span<const EmbeddedAsset> embedded_assets();

// The asset at a request path ("/" is "/index.html"; a query or fragment is ignored); null when none.
const EmbeddedAsset* find_asset(std::string_view path);

// The decompressed bytes; throws AppError Io when the stored data is corrupt.
std::string decompress(const EmbeddedAsset& asset);

}  // namespace spindlecrest
