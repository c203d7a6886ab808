#include "net/relay_url.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

namespace spindlecrest::net {

std::optional<std::string> parse_relay_url(std::string_view text) {
  auto parsed = boost::urls::parse_absolute_uri(text);
  if (!parsed) return std::nullopt;
  boost::urls::url url(*parsed);
  // Lower-cases the scheme, so the exact comparisons below also accept "HTTP".
  url.normalize();
  if (url.scheme() != "http" && url.scheme() != "https") return std::nullopt;
  if (!url.has_authority() || url.host().empty()) return std::nullopt;
  if (url.encoded_path().empty()) url.set_path_absolute(true);
  return std::string(url.buffer());
}

}  // namespace spindlecrest::net
