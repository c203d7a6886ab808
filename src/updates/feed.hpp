// The update feed over HTTPS (libcurl): the address, the release description, the download.
// Every call here blocks: run it on the blocking pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace spindlecrest::updates {

struct HttpOptions {
  std::string user_agent;
  std::string ca_file;                       // PEM bundle to trust instead of the system's; empty for the system's
  std::chrono::milliseconds timeout{30000};  // the whole request; zero for none (downloads)
  // A transfer slower than this many bytes per second for `low_speed_time` is abandoned.
  long low_speed_limit = 1024;
  std::chrono::seconds low_speed_time{60};
};

struct FeedAnswer {
  long status = 0;
  std::string body;
};

// GET over https only (redirects too, at most 5), no cookies. A transport failure, or a body
// larger than `max_body`, throws AppError Net with the reason.
FeedAnswer http_get(const HttpOptions& options, const std::string& url, std::size_t max_body);

// Streams the body of a 200 answer to `on_piece` with the running count and the announced size
// (none without Content-Length). `on_piece` may throw to end the transfer; its exception is
// rethrown. Any other failure, a status other than 200 and a body over `max_bytes` throw AppError Net.
using PieceFn = std::function<void(std::span<const std::uint8_t> piece, std::uint64_t downloaded,
                                   std::optional<std::uint64_t> total)>;
void http_download(const HttpOptions& options, const std::string& url, std::uint64_t max_bytes,
                   const PieceFn& on_piece);

// The processor architecture as the feed names it: x86_64, aarch64, arm or x86.
std::string feed_arch();

// The endpoint template with {{target}}, {{arch}} and {{current_version}} filled in, then
// "?channel=" and the channel. Throws AppError Validation "Bad update address: {}".
std::string feed_address(std::string_view endpoint, std::string_view arch, std::string_view version,
                         std::string_view channel);

// What a 200 answer offers for this platform.
struct OfferedRelease {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::int64_t> date_ms;
  std::string url;
  std::string signature;  // base64 of a .minisig file
};

inline constexpr std::size_t kMaxDescription = 1024 * 1024;

// Reads a release description strictly; none when it has no entry for linux-{arch}. A malformed
// description throws AppError Json with the reason.
std::optional<OfferedRelease> parse_release(std::string_view body, std::string_view arch);

}  // namespace spindlecrest::updates
