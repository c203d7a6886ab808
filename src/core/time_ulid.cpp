/*
 * Reads the wall clock as Unix milliseconds and makes, prints and parses ULIDs. new_ulid puts the
 * clock reading big-endian into bytes 0 to 5 and ten random bytes behind it, so ids compare by
 * time first. The last timestamp and random part are kept for the whole process under one mutex,
 * which lets a later id build on the one before. to_string and parse_ulid both carry the 128 bits
 * through a single integer.
 */
#include <chrono>
#include <mutex>

#include <sodium.h>

#include "core/time.hpp"
#include "core/ulid.hpp"

namespace spindlecrest {

std::int64_t now_ms() {
  using namespace std::chrono;
  // A clock set before 1970 reads as 0: stored times are never negative.
  auto ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  return ms < 0 ? 0 : ms;
}

namespace {
// In ascending ASCII order, so the text of two ids sorts as their bytes do.
constexpr char kAlphabet[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

int decode_char(char c) {
  if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  switch (c) {
    case 'I':
    case 'L': return 1;
    case 'O': return 0;
    default: break;
  }
  for (int i = 0; i < 32; ++i) {
    if (kAlphabet[i] == c) return i;
  }
  return -1;
}

std::mutex g_ulid_mutex;
std::uint64_t g_last_ms = 0;
std::array<std::uint8_t, 10> g_last_random{};
}  // namespace

std::uint64_t Ulid::timestamp_ms() const {
  std::uint64_t ms = 0;
  for (int i = 0; i < 6; ++i) ms = ms << 8 | bytes[i];
  return ms;
}

std::string Ulid::to_string() const {
  // 128 bits as 26 groups of 5 bits, the first group holding the top 3 bits.
  std::string out(26, '0');
  __extension__ typedef unsigned __int128 u128;
  u128 v = 0;
  for (auto b : bytes) v = v << 8 | b;
  for (int i = 25; i >= 0; --i) {
    out[i] = kAlphabet[static_cast<int>(v & 31)];
    v >>= 5;
  }
  return out;
}

Ulid new_ulid() {
  Ulid id;
  auto ms = static_cast<std::uint64_t>(now_ms());
  std::lock_guard lock(g_ulid_mutex);
  if (ms <= g_last_ms) {
    // Same millisecond (or a clock step back): increment the previous random part.
    ms = g_last_ms;
    // Carries from the last byte upwards: an ending of 01 ff becomes 02 00, and the loop stops at
    // the first byte that does not wrap to 0.
    for (int i = 9; i >= 0; --i) {
      if (++g_last_random[i] != 0) break;
    }
  } else {
    randombytes_buf(g_last_random.data(), g_last_random.size());
    g_last_ms = ms;
  }
  for (int i = 5; i >= 0; --i) {
    id.bytes[i] = static_cast<std::uint8_t>(ms & 0xff);
    ms >>= 8;
  }
  for (int i = 0; i < 10; ++i) id.bytes[6 + i] = g_last_random[i];
  return id;
}

std::string new_ulid_string() { return new_ulid().to_string(); }

std::optional<Ulid> parse_ulid(std::string_view text) {
  if (text.size() != 26) return std::nullopt;
  __extension__ typedef unsigned __int128 u128;
  u128 v = 0;
  for (std::size_t i = 0; i < 26; ++i) {
    int d = decode_char(text[i]);
    if (d < 0) return std::nullopt;
    // 26 characters carry 130 bits, so the first may use only 3 of its 5: 7 passes, 8 does not.
    if (i == 0 && d > 7) return std::nullopt;  // would overflow 128 bits
    v = v << 5 | static_cast<unsigned>(d);
  }
  Ulid id;
  for (int i = 15; i >= 0; --i) {
    id.bytes[i] = static_cast<std::uint8_t>(v & 0xff);
    v >>= 8;
  }
  return id;
}

bool is_ulid(std::string_view text) { return parse_ulid(text).has_value(); }

}  // namespace spindlecrest
