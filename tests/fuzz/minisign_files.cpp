// The minisign public-key and signature readers, each given the input as file text and as the
// base64 of a file: a refusal is always a Crypto error; an accepted key or signature stands in the
// input as the exact base64 of its algorithm id ("Ed" for a key, "ED" for a signature) and its
// bytes, and written again (in either form) reads back the same; and a signature that verifies
// against the seeds' key and payload is exactly the one minisign made.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "check.hpp"
#include "core/app_error.hpp"
#include "crypto/crypto.hpp"
#include "updates/minisign.hpp"

using namespace spindlecrest;
using namespace spindlecrest::updates;

namespace {

// The key of the seeds in corpus/minisign_files (made with minisign -G -W, its secret key not
// kept) and the signature it made over kPayload.
constexpr std::string_view kKeyLine = "RWTbGM4ZVgmjCi9vHrwpNoPkCfOXbDa1ulz/Jwu14WbO5ez5bRQ/iWzS";
constexpr std::string_view kPayload = "fuzz payload\n";
constexpr std::string_view kSignature =
    "untrusted comment: signature from minisign secret key\n"
    "RUTbGM4ZVgmjCgRyF0MeUvnCWMtEJCmL9dExMlpXOlxePExlWbFb8c+iOHaZIRDzbhPTschlOQEq1JutdWQsZrUylKBPiYH65AU=\n"
    "trusted comment: release 1.2.3\n"
    "QFwqfAyUwXy6Onyxd8NElh2dxpLEEnUgYWz2kr9jOgPS7hIM04GOz17EoezHFxnEsT2fPzSqZEUAo34RSj+jCg==\n";

std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    auto line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

template <std::size_t N>
std::vector<std::uint8_t> joined(std::string_view id, const std::array<std::uint8_t, 8>& key_id,
                                 const std::array<std::uint8_t, N>& bytes) {
  std::vector<std::uint8_t> out(id.begin(), id.end());
  out.insert(out.end(), key_id.begin(), key_id.end());
  out.insert(out.end(), bytes.begin(), bytes.end());
  return out;
}

std::string key_file(const MinisignKey& k) {
  return "untrusted comment: minisign public key\n" + to_base64(joined("Ed", k.key_id, k.public_key)) + "\n";
}

// CRLF line ends: a comment may itself end in CR, which the reader keeps before the one it drops.
std::string signature_file(const MinisignSignature& s) {
  return "untrusted comment: signature\r\n" + to_base64(joined("ED", s.key_id, s.signature)) +
         "\r\ntrusted comment: " + s.trusted_comment + "\r\n" + to_base64(s.global_signature) + "\r\n";
}

bool same(const MinisignKey& a, const MinisignKey& b) { return a.key_id == b.key_id && a.public_key == b.public_key; }

bool same(const MinisignSignature& a, const MinisignSignature& b) {
  return a.key_id == b.key_id && a.signature == b.signature && a.trusted_comment == b.trusted_comment &&
         a.global_signature == b.global_signature;
}

template <typename T, typename Reader>
std::optional<T> read(Reader reader, std::string_view text) {
  try {
    return reader(text);
  } catch (const AppError& e) {
    FUZZ_CHECK(e.kind() == ErrorKind::Crypto);
    return std::nullopt;
  }
}

std::string_view file_of(const std::optional<std::vector<std::uint8_t>>& decoded) {
  return {reinterpret_cast<const char*>(decoded->data()), decoded->size()};
}

void check_key(const MinisignKey& key, std::string_view file) {
  const auto l = lines(file);
  const std::size_t at = !l.empty() && l[0].starts_with("untrusted comment:") ? 1 : 0;
  FUZZ_CHECK(at < l.size() && l[at] == to_base64(joined("Ed", key.key_id, key.public_key)));
  const std::string written = key_file(key);
  const auto again = read<MinisignKey>(parse_minisign_key, written);
  FUZZ_CHECK(again && same(*again, key));
  const auto from_setting = read<MinisignKey>(parse_minisign_key_base64, to_base64(bytes_of(written)));
  FUZZ_CHECK(from_setting && same(*from_setting, key));
}

void check_signature(const MinisignSignature& sig, std::string_view file) {
  const auto l = lines(file);
  FUZZ_CHECK(l.size() >= 4 && l[0].starts_with("untrusted comment:"));
  FUZZ_CHECK(l[1] == to_base64(joined("ED", sig.key_id, sig.signature)));
  FUZZ_CHECK(l[2] == "trusted comment: " + sig.trusted_comment);
  FUZZ_CHECK(l[3] == to_base64(sig.global_signature));
  FUZZ_CHECK(std::all_of(l.begin() + 4, l.end(), [](std::string_view s) { return s.empty(); }));
  const std::string written = signature_file(sig);
  const auto again = read<MinisignSignature>(parse_minisign_signature, written);
  FUZZ_CHECK(again && same(*again, sig));
  const auto from_feed = read<MinisignSignature>(parse_minisign_signature_base64, to_base64(bytes_of(written)));
  FUZZ_CHECK(from_feed && same(*from_feed, sig));

  static const MinisignKey key = parse_minisign_key(kKeyLine);
  static const MinisignSignature genuine = parse_minisign_signature(kSignature);
  static const FileHash hash = [] {
    FileHasher h;
    h.update(bytes_of(kPayload));
    return h.finish();
  }();
  bool verified = true;
  try {
    verify_minisign(key, sig, hash);
  } catch (const AppError& e) {
    FUZZ_CHECK(e.kind() == ErrorKind::Crypto);
    verified = false;
  }
  FUZZ_CHECK(!verified || same(sig, genuine));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = sc_test::as_text(data, size);
  const auto decoded = text.empty() ? std::nullopt : from_base64(text);

  if (const auto key = read<MinisignKey>(parse_minisign_key, text)) check_key(*key, text);
  const auto key_setting = read<MinisignKey>(parse_minisign_key_base64, text);
  FUZZ_CHECK(key_setting.has_value() <= decoded.has_value());
  if (key_setting) check_key(*key_setting, file_of(decoded));

  if (const auto sig = read<MinisignSignature>(parse_minisign_signature, text)) check_signature(*sig, text);
  const auto sig_feed = read<MinisignSignature>(parse_minisign_signature_base64, text);
  FUZZ_CHECK(sig_feed.has_value() <= decoded.has_value());
  if (sig_feed) check_signature(*sig_feed, file_of(decoded));
  return 0;
}
