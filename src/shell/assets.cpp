/*
 * Finds front-end files in a table built into the program, unpacks them, and widens the page
 * policy with further connection sources. find_asset returns a pointer into that table, so nothing
 * needs freeing; decompress builds a new string from such an entry on each call.
 */
#include "shell/assets.hpp"

#include <brotli/decode.h>

#include "core/app_error.hpp"

namespace spindlecrest {

// A const at namespace scope has internal linkage by default; extern lets these names refer to a
// definition in another source file.
extern const EmbeddedAsset kEmbeddedAssets[];
extern const std::size_t kEmbeddedAssetCount;

std::string content_security_policy_with_connect(std::string_view sources) {
  std::string policy(kContentSecurityPolicy);
  constexpr std::string_view directive = "connect-src";
  auto at = policy.find(directive);
  if (at == std::string::npos) return policy + "; " + std::string(directive) + " " + std::string(sources);
  auto end = policy.find(';', at);
  // No semicolon means connect-src is the last directive, so the sources go at the very end.
  if (end == std::string::npos) end = policy.size();
  policy.insert(end, " " + std::string(sources));
  return policy;
}

std::span<const EmbeddedAsset> embedded_assets() { return {kEmbeddedAssets, kEmbeddedAssetCount}; }

const EmbeddedAsset* find_asset(std::string_view path) {
  if (auto cut = path.find_first_of("?#"); cut != std::string_view::npos) path = path.substr(0, cut);
  // Tested after the cut, so "/?x=1" and "?x=1" also give the index page.
  if (path.empty() || path == "/") path = "/index.html";
  for (const auto& a : embedded_assets()) {
    if (a.path == path) return &a;
  }
  return nullptr;
}

std::string decompress(const EmbeddedAsset& asset) {
  std::string out(asset.size, '\0');
  // Goes in as the buffer's room and comes back as the decoded length, so output that is too short
  // is caught as well as a decoder failure.
  std::size_t out_size = out.size();
  auto rc = BrotliDecoderDecompress(asset.brotli.size(), reinterpret_cast<const std::uint8_t*>(asset.brotli.data()),
                                    &out_size, reinterpret_cast<std::uint8_t*>(out.data()));
  if (rc != BROTLI_DECODER_RESULT_SUCCESS || out_size != asset.size) {
    throw AppError::io("corrupt embedded asset " + std::string(asset.path));
  }
  return out;
}

}  // namespace spindlecrest
