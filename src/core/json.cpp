#include "core/json.hpp"

#include <sodium.h>

#include <array>
#include <boost/unordered/unordered_flat_map.hpp>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/app_error.hpp"
#include "core/log.hpp"

namespace spindlecrest {

namespace {

// Objects up to this size look for a repeated key by comparing with each earlier one; larger
// ones through a hash of every key.
constexpr std::size_t kScannedMembers = 16;

// SipHash under a key of this process: nobody outside can choose keys that all fall together.
std::uint64_t key_hash(std::string_view key) {
  static const auto secret = [] {
    std::array<unsigned char, crypto_shorthash_KEYBYTES> k{};
    randombytes_buf(k.data(), k.size());
    return k;
  }();
  std::uint64_t out = 0;
  crypto_shorthash(reinterpret_cast<unsigned char*>(&out), reinterpret_cast<const unsigned char*>(key.data()),
                   key.size(), secret.data());
  return out;
}

// Already a keyed hash: the map need not mix it again.
struct SpreadHash {
  using is_avalanching = void;
  std::size_t operator()(std::uint64_t h) const { return static_cast<std::size_t>(h); }
};

// An object or array being read. Members are gathered in a vector of their own (its elements move
// cheaply as it grows) and moved into the value once its end is read; frames are kept for the next
// value at the same depth, so their buffers are reused.
struct Frame {
  bool object = false;
  std::vector<Json> elements;
  std::vector<std::pair<std::string, Json>> members;
  // Key hash to a member with that hash; filled once the object outgrows kScannedMembers.
  boost::unordered_flat_map<std::uint64_t, std::size_t, SpreadHash> index;
  // When a repeated key is allowed: the earlier member whose value the next value replaces.
  std::size_t replaces = kNone;
  // The hash of the key find() last looked up through the index.
  std::uint64_t hash = 0;

  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

  void open(bool is_object) {
    object = is_object;
    elements.clear();
    members.clear();
    index.clear();
    replaces = kNone;
  }

  // The member named `key`, or kNone. A key looked up through the index keeps its hash for add().
  std::size_t find(const std::string& key) {
    if (members.size() <= kScannedMembers) {
      for (std::size_t i = 0; i < members.size(); ++i)
        if (members[i].first == key) return i;
      return kNone;
    }
    if (index.empty()) {
      for (std::size_t i = 0; i < members.size(); ++i) index.emplace(key_hash(members[i].first), i);
    }
    hash = key_hash(key);
    auto it = index.find(hash);
    if (it == index.end()) return kNone;
    if (members[it->second].first == key) return it->second;
    // Two keys with one hash: rare enough to look through them all.
    for (std::size_t i = 0; i < members.size(); ++i)
      if (members[i].first == key) return i;
    return kNone;
  }

  // Adds `key`, just looked up by find() and not there.
  void add(std::string&& key) {
    if (!index.empty()) index.emplace(hash, members.size());
    members.emplace_back(std::move(key), Json());
  }
};

// The reader's DOM builder, fed by the library's lexer and parser. It never looks at the value
// built so far: each event costs time bounded by its own text (or, for a key, a hash of it).
class Builder {
 public:
  using string_t = Json::string_t;

  Builder(bool strict, const JsonLimits& limits) : strict_(strict), limits_(limits) {}

  bool null() { return room() && put(Json()); }
  bool boolean(bool v) { return room() && put(Json(v)); }
  bool number_integer(Json::number_integer_t v) { return room() && put(Json(v)); }
  bool number_unsigned(Json::number_unsigned_t v) { return room() && put(Json(v)); }
  bool number_float(Json::number_float_t v, const string_t&) { return room() && put(Json(v)); }
  bool string(string_t& v) { return room() && put(Json(std::move(v))); }
  bool binary(Json::binary_t& v) { return room() && put(Json::binary(std::move(v))); }

  bool start_object(std::size_t) { return room() && open(true); }
  bool start_array(std::size_t) { return room() && open(false); }

  bool key(string_t& k) {
    Frame& f = frames_[depth_ - 1];
    if (const std::size_t earlier = f.find(k); earlier != Frame::kNone) {
      if (strict_) return refuse("duplicate key \"" + log::safe(k, 128) + "\"");
      f.replaces = earlier;
      return true;
    }
    if (f.members.size() >= limits_.max_members)
      return refuse(fmt::format("an object with more than {} members", limits_.max_members));
    f.add(std::move(k));
    return true;
  }

  bool end_object() {
    Frame& f = frames_[--depth_];
    Json value(Json::value_t::object);
    auto& object = value.get_ref<Json::object_t&>();
    object.reserve(f.members.size());
    for (auto& [k, v] : f.members) object.Container::emplace_back(std::move(k), std::move(v));
    f.members.clear();
    f.index.clear();
    return put(std::move(value));
  }

  bool end_array() {
    Frame& f = frames_[--depth_];
    // The elements are already the array's own type: the value takes the whole buffer.
    Json value(Json::value_t::array);
    value.get_ref<Json::array_t&>().swap(f.elements);
    return put(std::move(value));
  }

  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& e) {
    // The library's text quotes the token it stopped at, which may be long or not UTF-8.
    return refuse(log::safe(e.what(), 512));
  }

  Json take() { return std::move(root_); }
  // Why reading stopped, when a rule of this builder or a syntax error stopped it.
  const std::string& refusal() const { return refusal_; }

 private:
  bool refuse(std::string why) {
    refusal_ = std::move(why);
    return false;
  }

  // Whether the open array (if any) may take one more element.
  bool room() {
    if (depth_ == 0) return true;
    const Frame& f = frames_[depth_ - 1];
    if (f.object || f.elements.size() < limits_.max_elements) return true;
    return refuse(fmt::format("an array with more than {} elements", limits_.max_elements));
  }

  bool open(bool object) {
    if (depth_ >= limits_.max_depth) return refuse(fmt::format("JSON nested deeper than {} levels", limits_.max_depth));
    if (depth_ == frames_.size()) frames_.emplace_back();
    frames_[depth_++].open(object);
    return true;
  }

  bool put(Json&& v) {
    if (depth_ == 0) {
      root_ = std::move(v);
      return true;
    }
    Frame& f = frames_[depth_ - 1];
    if (!f.object) {
      f.elements.push_back(std::move(v));
    } else if (f.replaces != Frame::kNone) {
      f.members[f.replaces].second = std::move(v);
      f.replaces = Frame::kNone;
    } else {
      f.members.back().second = std::move(v);
    }
    return true;
  }

  bool strict_;
  JsonLimits limits_;
  std::vector<Frame> frames_;
  std::size_t depth_ = 0;
  Json root_;
  std::string refusal_;
};

Json read(std::string_view text, bool strict, const JsonLimits& limits) {
  // The library's lexer ends the input at a NUL byte; JSON text never holds a raw one, so any
  // NUL, and whatever follows it, is refused here rather than dropped.
  if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
    throw AppError::json(fmt::format("malformed JSON: a NUL byte at offset {}", nul));
  }
  Builder builder(strict, limits);
  bool ok = false;
  try {
    ok = Json::sax_parse(text.begin(), text.end(), &builder);
  } catch (const nlohmann::json::exception& e) {
    throw AppError::json(log::safe(e.what(), 512));
  }
  if (!ok) throw AppError::json(builder.refusal().empty() ? "malformed JSON" : builder.refusal());
  return builder.take();
}

}  // namespace

Json parse_json_strict(std::string_view text) { return read(text, true, JsonLimits{}); }

Json parse_json(std::string_view text) { return read(text, false, JsonLimits{}); }

Json parse_json_within(std::string_view text, const JsonLimits& limits) { return read(text, true, limits); }

std::size_t json_string_size(std::string_view text) {
  std::size_t size = 2;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t') {
      size += 2;
    } else if (c < 0x20) {
      size += 6;
    } else {
      ++size;
    }
  }
  return size;
}

}  // namespace spindlecrest
