#include "core/json.hpp"

#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/app_error.hpp"

namespace spindlecrest {

namespace {

// The DOM builder with a depth limit and, when strict, one extra rule: a key seen twice in one
// object is an error. The parser itself is iterative; the limit keeps every later recursive walk
// (dump, comparisons) shallow.
class ReaderSax : public nlohmann::detail::json_sax_dom_parser<Json> {
  using Base = nlohmann::detail::json_sax_dom_parser<Json>;

 public:
  ReaderSax(Json& root, bool strict) : Base(root, true), strict_(strict) {}

  bool start_object(std::size_t n) {
    if (!enter()) return false;
    if (strict_) keys_.emplace_back();
    return Base::start_object(n);
  }
  bool end_object() {
    --depth_;
    if (strict_) keys_.pop_back();
    return Base::end_object();
  }
  bool start_array(std::size_t n) { return enter() && Base::start_array(n); }
  bool end_array() {
    --depth_;
    return Base::end_array();
  }
  bool key(string_t& k) {
    if (strict_ && !keys_.back().insert(k).second) {
      duplicate_ = k;
      repeated_ = true;
      return false;
    }
    return Base::key(k);
  }
  // The key seen twice, when parsing stopped at one (it may be the empty key).
  const std::string* duplicate() const { return repeated_ ? &duplicate_ : nullptr; }
  bool too_deep() const { return too_deep_; }

 private:
  bool enter() {
    if (++depth_ <= kMaxJsonDepth) return true;
    too_deep_ = true;
    return false;
  }

  bool strict_;
  std::size_t depth_ = 0;
  bool too_deep_ = false;
  std::vector<std::set<std::string>> keys_;
  std::string duplicate_;
  bool repeated_ = false;
};

Json read(std::string_view text, bool strict) {
  Json root;
  ReaderSax sax(root, strict);
  // The library's lexer ends the input at a NUL byte; JSON text never holds a raw one, so any
  // NUL, and whatever follows it, is refused here rather than dropped.
  if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
    throw AppError::json(fmt::format("malformed JSON: a NUL byte at offset {}", nul));
  }
  try {
    bool ok = Json::sax_parse(text.begin(), text.end(), &sax);
    if (sax.too_deep()) throw AppError::json(fmt::format("JSON nested deeper than {} levels", kMaxJsonDepth));
    if (!ok && sax.duplicate() != nullptr) {
      throw AppError::json("duplicate key \"" + *sax.duplicate() + "\"");
    }
    if (!ok) throw AppError::json("malformed JSON");
  } catch (const nlohmann::json::exception& e) {
    throw AppError::json(e.what());
  }
  return root;
}

}  // namespace

Json parse_json_strict(std::string_view text) { return read(text, true); }

Json parse_json(std::string_view text) { return read(text, false); }

}  // namespace spindlecrest
