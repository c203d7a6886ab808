/*
 * Converts a CredentialSecret to compact JSON bytes and back, keeping plaintext out of buffers
 * that would be freed unwiped on the way. Writing takes two passes over kFields: the first adds up
 * the exact size, the second fills a SecretBytes of that size through Out. Reading is a single
 * forward pass by Parser, a strict recursive-descent reader that stores the known members, checks
 * and skips unknown values, and throws AppError::json on malformed input. Both directions and
 * to_json share the kFields table, so a new member is added there.
 */
#include "credentials/credential_secret.hpp"

#include <array>
#include <cstdint>
#include <set>
#include <string>

#include "core/app_error.hpp"
#include "core/utf8.hpp"

namespace spindlecrest {

namespace {

// Bounds the recursion of skip_value, so deeply nested input ends in an error and not in an
// exhausted stack.
constexpr int kMaxDepth = 64;

// Ties a JSON key to the member that holds its value, so that reader and writer can loop over
// members.
struct Field {
  std::string_view key;
  std::optional<SecretString> CredentialSecret::*member;
};

// The order here is the order in which the writer emits the members; the reader accepts them in
// any order.
constexpr std::array<Field, 3> kFields{{
    {"password", &CredentialSecret::password},
    {"privateKey", &CredentialSecret::private_key},
    {"passphrase", &CredentialSecret::passphrase},
}};

// JSON string escaping, as nlohmann writes it.
std::size_t escaped_size(std::string_view s) {
  std::size_t n = 2;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t') {
      n += 2;
    } else if (c < 0x20) {
      n += 6;
    } else {
      n += 1;
    }
  }
  return n;
}

// Writes by index into a buffer that must already have its full size; nothing here grows it, so
// the size has to be worked out first.
class Out {
 public:
  explicit Out(SecretBytes& buf) : buf_(buf) {}
  void put(char c) { buf_[pos_++] = static_cast<std::uint8_t>(c); }
  void put(std::string_view s) {
    for (char c : s) put(c);
  }
  void put_escaped(std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    put('"');
    for (char ch : s) {
      auto c = static_cast<unsigned char>(ch);
      switch (c) {
        case '"': put("\\\""); break;
        case '\\': put("\\\\"); break;
        case '\b': put("\\b"); break;
        case '\f': put("\\f"); break;
        case '\n': put("\\n"); break;
        case '\r': put("\\r"); break;
        case '\t': put("\\t"); break;
        default:
          if (c < 0x20) {
            put("\\u00");
            put(kHex[c >> 4]);
            put(kHex[c & 0xF]);
          } else {
            put(ch);
          }
      }
    }
    put('"');
  }
  std::size_t pos() const { return pos_; }

 private:
  SecretBytes& buf_;
  std::size_t pos_ = 0;
};

// A string under construction that is wiped if parsing stops half-way.
struct WipingString {
  std::string s;
  // The capacity is fixed up front because growth would leave a copy behind in the freed block.
  // The minimum of 16 exceeds the 15 characters libstdc++ keeps inside the object, so there even a
  // short text sits on the heap and can be moved without copying it.
  explicit WipingString(std::size_t capacity) { s.reserve(capacity < 16 ? 16 : capacity); }
  // Covers the capacity, not the size, so bytes past the current end are overwritten as well.
  ~WipingString() { wipe(s.data(), s.capacity()); }
  WipingString(const WipingString&) = delete;
  WipingString& operator=(const WipingString&) = delete;
};

// Holds a view of the text and one offset, p_, that only moves forward. The text must outlive the
// parser. Each parsing step starts at p_ and leaves it just behind what it consumed.
class Parser {
 public:
  explicit Parser(std::string_view text) : t_(text) {}

  CredentialSecret parse() {
    CredentialSecret out;
    std::set<std::string, std::less<>> seen;
    ws();
    expect('{');
    ws();
    if (peek() == '}') {
      ++p_;
    } else {
      while (true) {
        ws();
        std::string key = parse_key();
        const Field* field = nullptr;
        for (const auto& f : kFields) {
          if (f.key == key) field = &f;
        }
        // Only a key this reader knows is named: an unknown one may be a secret put in the wrong place.
        if (!seen.insert(key).second) {
          throw AppError::json(field != nullptr ? "credential secret: duplicate key \"" + key + "\""
                                                : std::string("credential secret: a repeated field"));
        }
        ws();
        expect(':');
        ws();
        // An unknown key is not an error: its value is checked for syntax and dropped.
        if (field == nullptr) {
          skip_value(1);
        } else if (peek() == 'n') {
          // Null leaves the member empty, the same result as an absent key.
          literal("null");
        } else if (peek() == '"') {
          out.*(field->member) = parse_secret_string();
        } else {
          throw AppError::json("credential secret: \"" + key + "\" is not a string");
        }
        ws();
        if (peek() == ',') {
          // The next round demands a key, so a comma directly before the closing brace is refused.
          ++p_;
          continue;
        }
        expect('}');
        break;
      }
    }
    ws();
    if (p_ != t_.size()) fail("trailing characters");
    return out;
  }

 private:
  // Gives the offset and a fixed phrase, never a piece of the input, which may be secret.
  [[noreturn]] void fail(std::string_view what) const {
    throw AppError::json("malformed credential secret: " + std::string(what) + " at offset " + std::to_string(p_));
  }
  // Returns '\0' at the end of the text, which matches no expected character, so truncated input
  // fails without a separate check.
  char peek() const { return p_ < t_.size() ? t_[p_] : '\0'; }
  void expect(char c) {
    if (peek() != c) fail(std::string("expected '") + c + "'");
    ++p_;
  }
  void ws() {
    while (p_ < t_.size() && (t_[p_] == ' ' || t_[p_] == '\t' || t_[p_] == '\n' || t_[p_] == '\r')) ++p_;
  }
  // Looks only at the word itself; in `nullx` the x is refused by the caller, which expects a
  // comma or a closing bracket next.
  void literal(std::string_view word) {
    if (t_.substr(p_, word.size()) != word) fail("unexpected character");
    p_ += word.size();
  }

  unsigned hex4() {
    if (t_.size() - p_ < 4) fail("truncated escape");
    unsigned v = 0;
    for (int i = 0; i < 4; ++i) {
      char c = t_[p_++];
      v <<= 4;
      if (c >= '0' && c <= '9') {
        v |= static_cast<unsigned>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        v |= static_cast<unsigned>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        v |= static_cast<unsigned>(c - 'A' + 10);
      } else {
        fail("bad escape");
      }
    }
    return v;
  }

  // Relies on the caller for a value that is no surrogate and at most 0x10FFFF.
  static void put_utf8(std::string& s, std::uint32_t cp) {
    if (cp < 0x80) {
      s.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      s.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      s.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      s.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      s.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  // Decodes a string into `out`, whose capacity already covers the raw text (a decoded
  // string is never longer), so the buffer is never reallocated.
  void decode_string(std::string& out) {
    expect('"');
    while (true) {
      if (p_ >= t_.size()) fail("unterminated string");
      const char c = t_[p_++];
      if (c == '"') break;
      if (static_cast<unsigned char>(c) < 0x20) fail("control character in string");
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      if (p_ >= t_.size()) fail("truncated escape");
      const char e = t_[p_++];
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          std::uint32_t cp = hex4();
          // A low half may only follow a high half, which is handled below.
          if (cp >= 0xDC00 && cp <= 0xDFFF) fail("lone surrogate");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (t_.substr(p_, 2) != "\\u") fail("lone surrogate");
            p_ += 2;
            std::uint32_t lo = hex4();
            if (lo < 0xDC00 || lo > 0xDFFF) fail("lone surrogate");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          }
          put_utf8(out, cp);
          break;
        }
        default: fail("bad escape");
      }
    }
    // Raw bytes from 0x80 up were copied unchecked above, so the finished string is checked as a
    // whole.
    if (!is_valid_utf8(out)) fail("invalid UTF-8 in string");
  }

  // An upper bound for the decoded length, taken from the opening quote at p_ to the closing one:
  // `"ab"` gives 3 for two characters. A backslash skips the byte after it, so an escaped quote
  // does not end the scan. Without a closing quote the scan runs to the end, and decode_string
  // reports the error.
  std::size_t raw_string_size() const {
    std::size_t q = p_ + 1;
    while (q < t_.size() && t_[q] != '"') q += t_[q] == '\\' ? 2 : 1;
    return q - p_;
  }

  std::string parse_key() {
    if (peek() != '"') fail("expected a key");
    WipingString key(raw_string_size());
    decode_string(key.s);
    return key.s;
  }

  SecretString parse_secret_string() {
    WipingString value(raw_string_size());
    decode_string(value.s);
    // Moves the string on instead of copying it, so that no second plaintext buffer is made here.
    return SecretString(std::move(value.s));
  }

  void skip_value(int depth) {
    // Member values start at depth 1, so 64 nested arrays pass if the innermost is empty; an
    // element inside it would be at depth 65.
    if (depth > kMaxDepth) fail("nested too deeply");
    const char c = peek();
    if (c == '"') {
      // Even a skipped string is decoded, to check its escapes and UTF-8, and into a wiped buffer,
      // since it may be a misplaced secret.
      WipingString scratch(raw_string_size());
      decode_string(scratch.s);
    } else if (c == '{' || c == '[') {
      const char close = c == '{' ? '}' : ']';
      ++p_;
      ws();
      if (peek() == close) {
        ++p_;
        return;
      }
      while (true) {
        ws();
        if (c == '{') {
          if (peek() != '"') fail("expected a key");
          WipingString scratch(raw_string_size());
          decode_string(scratch.s);
          ws();
          expect(':');
          ws();
        }
        skip_value(depth + 1);
        ws();
        if (peek() == ',') {
          ++p_;
          continue;
        }
        expect(close);
        return;
      }
    } else if (c == 't') {
      literal("true");
    } else if (c == 'f') {
      literal("false");
    } else if (c == 'n') {
      literal("null");
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      skip_number();
    } else {
      fail("unexpected character");
    }
  }

  void skip_number() {
    auto digits = [&] {
      std::size_t start = p_;
      while (p_ < t_.size() && t_[p_] >= '0' && t_[p_] <= '9') ++p_;
      if (p_ == start) fail("bad number");
    };
    if (peek() == '-') ++p_;
    // After a leading 0 no digit is consumed, so in `01` the 1 is left for the caller to refuse.
    if (peek() == '0') {
      ++p_;
    } else {
      digits();
    }
    if (peek() == '.') {
      ++p_;
      digits();
    }
    if (peek() == 'e' || peek() == 'E') {
      ++p_;
      if (peek() == '+' || peek() == '-') ++p_;
      digits();
    }
  }

  std::string_view t_;
  std::size_t p_ = 0;
};

}  // namespace

SecretBytes write_credential_secret(const CredentialSecret& secret) {
  // Starts at 2 for the braces; each member adds its key, two quotes and a colon, its escaped
  // value, and a comma unless it is first. A lone password `ab` takes 2 + 8 + 3 + 4 = 17 bytes.
  std::size_t size = 2;
  bool first = true;
  for (const auto& f : kFields) {
    const auto& v = secret.*(f.member);
    if (!v) continue;
    // Checked before the buffer is made, as the reader would refuse such a string later.
    if (!is_valid_utf8(v->view()))
      throw AppError::json("credential secret: \"" + std::string(f.key) + "\" is not valid UTF-8");
    size += (first ? 0 : 1) + f.key.size() + 3 + escaped_size(v->view());
    first = false;
  }
  SecretBytes buf(size);
  Out out(buf);
  out.put('{');
  first = true;
  for (const auto& f : kFields) {
    const auto& v = secret.*(f.member);
    if (!v) continue;
    if (!first) out.put(',');
    first = false;
    out.put('"');
    out.put(f.key);
    out.put("\":");
    out.put_escaped(v->view());
  }
  out.put('}');
  // Fails if the two passes disagree; with too few bytes written, unfilled ones would follow the
  // closing brace.
  if (out.pos() != size) throw AppError::json("credential secret: size mismatch");
  return buf;
}

CredentialSecret read_credential_secret(std::string_view json) { return Parser(json).parse(); }

// Absent members are left out and not written as null, as in write_credential_secret.
void to_json(Json& out, const CredentialSecret& secret) {
  out = Json::object();
  for (const auto& f : kFields) {
    const auto& v = secret.*(f.member);
    if (v) out[std::string(f.key)] = v->str();
  }
}

}  // namespace spindlecrest
