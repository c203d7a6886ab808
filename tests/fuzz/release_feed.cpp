// The update feed's release description: a refusal is always a Json error; an accepted release
// has a version that is SemVer written canonically, a date that agrees with the C library's
// reading of it, an https download address, fields no larger than the description, and the same
// release for every platform when it names no platforms; written again it reads the same. The
// version and date readers also read the raw input, held to the same rules.
#include <ctime>
#include <optional>
#include <string>

#include <boost/url/parse.hpp>

#include "check.hpp"
#include "core/app_error.hpp"
#include "core/json.hpp"
#include "updates/feed.hpp"
#include "updates/rfc3339.hpp"
#include "updates/semver.hpp"

using namespace spindlecrest;
using namespace spindlecrest::updates;

namespace {

std::string joined(const std::vector<std::string>& ids) {
  std::string out;
  for (const auto& id : ids) out += (out.empty() ? "" : ".") + id;
  return out;
}

void check_version(std::string_view text) {
  const auto v = parse_semver(text);
  if (!v) return;
  std::string written = std::to_string(v->major) + "." + std::to_string(v->minor) + "." + std::to_string(v->patch);
  if (!v->pre.empty()) written += "-" + joined(v->pre);
  if (!v->build.empty()) written += "+" + joined(v->build);
  FUZZ_CHECK(written == text);
}

bool digits_at(std::string_view s, std::size_t at, std::size_t n, int& value) {
  if (at + n > s.size()) return false;
  value = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    value = value * 10 + (s[i] - '0');
  }
  return true;
}

// A second reading of "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)": the fields by position,
// the calendar by timegm and gmtime (a date they move to another day or second does not exist).
std::optional<std::int64_t> reference_ms(std::string_view s) {
  int year, month, day, hour, minute, second;
  if (!digits_at(s, 0, 4, year) || !digits_at(s, 5, 2, month) || !digits_at(s, 8, 2, day) ||
      !digits_at(s, 11, 2, hour) || !digits_at(s, 14, 2, minute) || !digits_at(s, 17, 2, second))
    return std::nullopt;
  if (s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't') || s[13] != ':' || s[16] != ':') return std::nullopt;
  std::size_t at = 19;
  int millis = 0;
  if (at < s.size() && s[at] == '.') {
    const std::size_t start = ++at;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') ++at;
    if (at == start) return std::nullopt;
    for (std::size_t i = 0; i < 3; ++i) millis = millis * 10 + (start + i < at ? s[start + i] - '0' : 0);
  }
  int offset = 0;
  if (at + 1 == s.size() && (s[at] == 'Z' || s[at] == 'z')) {
    offset = 0;
  } else if (at + 6 == s.size() && (s[at] == '+' || s[at] == '-') && s[at + 3] == ':') {
    int oh, om;
    if (!digits_at(s, at + 1, 2, oh) || !digits_at(s, at + 4, 2, om) || oh > 23 || om > 59) return std::nullopt;
    offset = (s[at] == '-' ? -1 : 1) * (oh * 60 + om);
  } else {
    return std::nullopt;
  }
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  const std::time_t t = ::timegm(&tm);
  std::tm back{};
  if (::gmtime_r(&t, &back) == nullptr) return std::nullopt;
  if (back.tm_year != year - 1900 || back.tm_mon != month - 1 || back.tm_mday != day || back.tm_hour != hour ||
      back.tm_min != minute || back.tm_sec != second)
    return std::nullopt;
  return (static_cast<std::int64_t>(t) - offset * 60) * 1000 + millis;
}

void check_date(std::string_view text) { FUZZ_CHECK(parse_rfc3339_ms(text) == reference_ms(text)); }

std::optional<OfferedRelease> read(std::string_view body, std::string_view arch) {
  try {
    return parse_release(body, arch);
  } catch (const AppError& e) {
    FUZZ_CHECK(e.kind() == ErrorKind::Json);
    return std::nullopt;
  }
}

bool same(const OfferedRelease& a, const OfferedRelease& b) {
  return a.version == b.version && a.notes == b.notes && a.date_ms == b.date_ms && a.url == b.url &&
         a.signature == b.signature;
}

void check_release(std::string_view body) {
  const auto r = read(body, "x86_64");
  if (!r) return;
  const Json doc = parse_json_strict(body);
  check_version(r->version);
  FUZZ_CHECK(parse_semver(r->version).has_value());
  const auto date = doc.find("pub_date");
  const bool dated = date != doc.end() && !date->is_null();
  FUZZ_CHECK(r->date_ms.has_value() == dated);
  if (dated) FUZZ_CHECK(r->date_ms == reference_ms(date->get<std::string>()));
  const auto url = boost::urls::parse_absolute_uri(r->url);
  FUZZ_CHECK(url && url->scheme_id() == boost::urls::scheme::https);
  FUZZ_CHECK(r->version.size() + r->notes.value_or("").size() + r->url.size() + r->signature.size() <= body.size());
  if (doc.contains("url")) {
    const auto other = read(body, "aarch64");
    FUZZ_CHECK(other && same(*other, *r));
  }

  Json written = {{"version", r->version}, {"url", r->url}, {"signature", r->signature}};
  if (r->notes) written["notes"] = *r->notes;
  if (dated) written["pub_date"] = *date;
  const auto again = read(written.dump(), "x86_64");
  FUZZ_CHECK(again && same(*again, *r));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = sc_test::as_text(data, size);
  check_release(text);
  check_version(text);
  check_date(text);
  return 0;
}
