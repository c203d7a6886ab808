/*
 * Fills in the feed address, fetches over HTTPS and turns the JSON answer into an OfferedRelease.
 * http_get() and http_download() each set up a fresh handle through make_request() and differ in
 * the write callback: one gathers a capped body and leaves the status to its caller, the other
 * accepts only status 200 and passes the pieces on. The callbacks note a failure in the struct
 * libcurl hands them, and it is thrown once curl_easy_perform() has returned, because an exception
 * must not cross libcurl's C frames.
 */
#include "updates/feed.hpp"

#include <curl/curl.h>
#include <sys/utsname.h>

#include <boost/url/parse.hpp>

#include <exception>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "core/app_error.hpp"
#include "core/json.hpp"
#include "updates/rfc3339.hpp"
#include "updates/semver.hpp"

namespace spindlecrest::updates {

namespace {

void global_init() {
  // Requests may start on several pool threads at once; call_once makes the others wait until the
  // global setup is done.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;

// Lives on the heap because libcurl keeps the address of the error buffer, which must not move
// while the handle is in use.
struct Request {
  Easy easy;
  char error[CURL_ERROR_SIZE] = {0};
};

std::unique_ptr<Request> make_request(const HttpOptions& o, const std::string& url) {
  global_init();
  auto r = std::make_unique<Request>();
  r->easy.reset(curl_easy_init());
  if (!r->easy) throw AppError::net("could not start an HTTP request");
  CURL* c = r->easy.get();
  // libcurl copies string options, so url and the option strings need not outlive this function.
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, r->error);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  // Keeps libcurl from using signals for timeouts, which would be unsafe in a process with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_USERAGENT, o.user_agent.c_str());
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, 30000L);
  // Zero leaves libcurl without a limit on the whole request; a stalled transfer is then ended by
  // the low-speed pair below.
  if (o.timeout.count() > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(o.timeout.count()));
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, o.low_speed_limit);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(o.low_speed_time.count()));
  if (!o.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, o.ca_file.c_str());
  return r;
}

std::string failure_text(const Request& r, CURLcode code) {
  // The buffer holds the detailed message; when libcurl left it empty, the generic text for the
  // code is used.
  if (r.error[0] != '\0') return r.error;
  return curl_easy_strerror(code);
}

long status_of(CURL* c) {
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

struct SmallBody {
  std::string body;
  std::size_t max;
  bool too_large = false;
};

std::size_t collect(char* data, std::size_t size, std::size_t n, void* user) {
  auto* b = static_cast<SmallBody*>(user);
  std::size_t len = size * n;
  // Returning less than len makes libcurl abort. With a limit of 1,048,576 and 1,048,000 bytes
  // held, a chunk of 1,000 is refused whole and too_large records why.
  if (b->body.size() + len > b->max) {
    b->too_large = true;
    return 0;
  }
  b->body.append(data, len);
  return len;
}

struct Stream {
  CURL* easy;
  const PieceFn* on_piece;
  std::uint64_t max;
  std::uint64_t downloaded = 0;
  std::exception_ptr failure;
};

// Runs for each chunk of the body. The status is checked before the piece is passed on, so the
// text of an error page never reaches on_piece.
std::size_t stream_piece(char* data, std::size_t size, std::size_t n, void* user) {
  auto* s = static_cast<Stream*>(user);
  std::size_t len = size * n;
  try {
    long status = status_of(s->easy);
    if (status != 200) throw AppError::net(fmt::format("server answered HTTP {}", status));
    // Counts the bytes that really arrive, so the limit holds even when the server announces no
    // size.
    if (s->downloaded + len > s->max) throw AppError::net("the download is larger than the limit");
    s->downloaded += len;
    // libcurl reports -1 for an unknown length, which becomes an empty total.
    curl_off_t length = -1;
    curl_easy_getinfo(s->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    std::optional<std::uint64_t> total;
    if (length >= 0) total = static_cast<std::uint64_t>(length);
    (*s->on_piece)({reinterpret_cast<const std::uint8_t*>(data), len}, s->downloaded, total);
    return len;
  } catch (...) {
    s->failure = std::current_exception();
    return 0;
  }
}

std::string arch_name(std::string_view machine) {
  if (machine == "x86_64" || machine == "amd64") return "x86_64";
  if (machine == "aarch64" || machine == "arm64") return "aarch64";
  // The test for "arm64" has to come before this prefix test, or it would be named "arm". A name
  // such as "armv7l" ends here, and a name that matches nothing is returned unchanged.
  if (machine.substr(0, 3) == "arm") return "arm";
  if (machine == "i386" || machine == "i486" || machine == "i586" || machine == "i686" || machine == "x86")
    return "x86";
  return std::string(machine);
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  // The search goes on after the inserted text, so a value that itself contains the placeholder
  // cannot loop forever.
  for (auto pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
    s.replace(pos, from.size(), to);
  }
}

std::string required_text(const Json& obj, const char* key, std::string_view where) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) {
    throw AppError::json(fmt::format("{} has no text field \"{}\"", where, key));
  }
  return it->get<std::string>();
}

std::optional<std::string> optional_text(const Json& obj, const char* key) {
  auto it = obj.find(key);
  // A missing field and an explicit null both mean none; a value of another type rejects the
  // description.
  if (it == obj.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw AppError::json(fmt::format("the field \"{}\" is not text", key));
  return it->get<std::string>();
}

}  // namespace

FeedAnswer http_get(const HttpOptions& options, const std::string& url, std::size_t max_body) {
  auto r = make_request(options, url);
  SmallBody body{{}, max_body};
  curl_easy_setopt(r->easy.get(), CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(r->easy.get(), CURLOPT_WRITEDATA, &body);
  CURLcode code = curl_easy_perform(r->easy.get());
  // Tested before the code, because the abort in collect() also shows up as a plain write error
  // that would hide the reason.
  if (body.too_large) throw AppError::net("the feed's answer is too large");
  if (code != CURLE_OK) throw AppError::net(failure_text(*r, code));
  return {status_of(r->easy.get()), std::move(body.body)};
}

void http_download(const HttpOptions& options, const std::string& url, std::uint64_t max_bytes,
                   const PieceFn& on_piece) {
  auto r = make_request(options, url);
  Stream s{r->easy.get(), &on_piece, max_bytes};
  curl_easy_setopt(r->easy.get(), CURLOPT_WRITEFUNCTION, stream_piece);
  curl_easy_setopt(r->easy.get(), CURLOPT_WRITEDATA, &s);
  curl_easy_setopt(r->easy.get(), CURLOPT_BUFFERSIZE, 256L * 1024);
  // Lets libcurl refuse at once when the announced size is over the limit; the count in
  // stream_piece() covers the other cases.
  curl_easy_setopt(r->easy.get(), CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(max_bytes));
  CURLcode code = curl_easy_perform(r->easy.get());
  // Comes first so that the caller gets the original exception and not libcurl's write error.
  if (s.failure) std::rethrow_exception(s.failure);
  if (code != CURLE_OK) throw AppError::net(failure_text(*r, code));
  long status = status_of(r->easy.get());
  // An answer without a body never calls stream_piece(), so its status has to be checked here as
  // well.
  if (status != 200) throw AppError::net(fmt::format("server answered HTTP {}", status));
}

std::string feed_arch() {
  utsname u{};
  if (uname(&u) != 0) return "unknown";
  return arch_name(u.machine);
}

std::string feed_address(std::string_view endpoint, std::string_view arch, std::string_view version,
                         std::string_view channel) {
  // A path of "/{{target}}/{{arch}}/{{current_version}}" with x86_64, 1.1.0 and a channel "beta"
  // becomes "/linux/x86_64/1.1.0?channel=beta". Values go in unescaped, and the parse below
  // refuses a result that is not a valid absolute address, such as one with a space.
  std::string url(endpoint);
  replace_all(url, "{{target}}", "linux");
  replace_all(url, "{{arch}}", arch);
  replace_all(url, "{{current_version}}", version);
  url += "?channel=";
  url += channel;
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) throw AppError::validation(fmt::format("Bad update address: {}", parsed.error().message()));
  return url;
}

std::optional<OfferedRelease> parse_release(std::string_view body, std::string_view arch) {
  Json j = parse_json_strict(body);
  if (!j.is_object()) throw AppError::json("the release description is not an object");
  OfferedRelease r;
  r.version = required_text(j, "version", "the release description");
  if (!parse_semver(r.version)) throw AppError::json(fmt::format("\"{}\" is not a SemVer version", r.version));
  r.notes = optional_text(j, "notes");
  if (auto date = optional_text(j, "pub_date")) {
    r.date_ms = parse_rfc3339_ms(*date);
    // An unreadable date rejects the whole description; only a missing or null one leaves date_ms
    // empty.
    if (!r.date_ms) throw AppError::json(fmt::format("\"{}\" is not an RFC 3339 date", *date));
  }
  // Points at the object that holds "url" and "signature": the top level, or one platform's entry.
  // It points into j and is valid only as long as j is.
  const Json* entry = &j;
  std::string where = "the release description";
  // A top-level "url" wins, and "platforms" is then not looked at. Otherwise where serves as both
  // the lookup key, such as "linux-x86_64", and the label in error texts.
  if (!j.contains("url")) {
    auto platforms = j.find("platforms");
    if (platforms == j.end() || !platforms->is_object()) {
      throw AppError::json("the release description has neither \"url\" nor \"platforms\"");
    }
    where = fmt::format("linux-{}", arch);
    auto it = platforms->find(where);
    if (it == platforms->end()) return std::nullopt;
    if (!it->is_object()) throw AppError::json(fmt::format("the entry {} is not an object", where));
    entry = &*it;
  }
  r.url = required_text(*entry, "url", where);
  r.signature = required_text(*entry, "signature", where);
  // Checked while parsing, so an offer with another scheme is refused before it can be reported as
  // an update.
  auto url = boost::urls::parse_absolute_uri(r.url);
  if (!url || url->scheme_id() != boost::urls::scheme::https)
    throw AppError::json("the download address is not an https address");
  return r;
}

}  // namespace spindlecrest::updates
