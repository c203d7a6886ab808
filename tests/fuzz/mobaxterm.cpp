// A MobaXterm sessions file, read as the import reads a file (bad bytes become U+FFFD): every
// candidate has a trimmed name and host and tags the import accepts; what it proposes grows at
// most linearly with the file (a folder's tags cannot multiply into every session); the page's
// round trip gives the candidates back unchanged; and the same file with CRLF line ends and a
// byte-order mark reads the same.
#include <string>
#include <vector>

#include "candidate_checks.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "import/mobaxterm.hpp"

using namespace spindlecrest;

namespace {

const std::optional<std::string> kHome = "/home/u";

bool trimmed_text(std::string_view s) { return !s.empty() && trim_unicode_space(s) == s; }

// A bare tag text as the import reads it: no blank, ",", ":" or "\".
bool bare_tag(std::string_view t) {
  return !t.empty() && !has_unicode_space(t) && t.find_first_of(",:\\") == std::string_view::npos;
}

std::string windows_form(std::string_view text) {
  std::string out = "\xEF\xBB\xBF";
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text = lossy_utf8(sc_test::as_text(data, size));
  const MobaxtermRead read = read_mobaxterm_sessions(text, kHome);
  FUZZ_CHECK(read.warnings.size() <= 2);
  std::size_t proposed = 0;
  std::size_t tags = 0;
  for (const auto& c : read.candidates) {
    FUZZ_CHECK(trimmed_text(c.name) && trimmed_text(c.host));
    FUZZ_CHECK(!c.username || trimmed_text(*c.username));
    FUZZ_CHECK(!c.identity_file || !c.identity_file->empty());
    FUZZ_CHECK(!c.proxy_jump && c.notes.empty() && c.port_forwards.empty() && !c.duplicate_of);
    proposed += c.name.size() + c.host.size() + c.username.value_or("").size() + c.identity_file.value_or("").size();
    for (const auto& t : c.tags) {
      FUZZ_CHECK(bare_tag(t));
      proposed += t.size();
    }
    tags += c.tags.size();
  }
  // A session line is at least ten bytes; its folder's tags come with it, within their bounds.
  FUZZ_CHECK(read.candidates.size() <= text.size() / 10);
  FUZZ_CHECK(proposed <= text.size() * (1 + kMaxFolderTagBytes / 10));
  FUZZ_CHECK(tags <= text.size() / 10 * kMaxFolderTags);
  sc_test::check_bridge_round_trip(read.candidates);

  const MobaxtermRead again = read_mobaxterm_sessions(windows_form(text), kHome);
  FUZZ_CHECK(sc_test::candidates_json(again.candidates) == sc_test::candidates_json(read.candidates));
  FUZZ_CHECK(again.warnings == read.warnings);
  return 0;
}
