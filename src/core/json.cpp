#include "core/json.hpp"

#include <set>
#include <string>
#include <vector>

#include "core/app_error.hpp"

namespace spindlecrest {

namespace {

// The DOM builder with one extra rule: a key seen twice in one object is an error.
class StrictSax : public nlohmann::detail::json_sax_dom_parser<Json> {
  using Base = nlohmann::detail::json_sax_dom_parser<Json>;

 public:
  explicit StrictSax(Json& root) : Base(root, true) {}

  bool start_object(std::size_t n) {
    keys_.emplace_back();
    return Base::start_object(n);
  }
  bool end_object() {
    keys_.pop_back();
    return Base::end_object();
  }
  bool key(string_t& k) {
    if (!keys_.back().insert(k).second) {
      duplicate_ = k;
      return false;
    }
    return Base::key(k);
  }
  const std::string& duplicate() const { return duplicate_; }

 private:
  std::vector<std::set<std::string>> keys_;
  std::string duplicate_;
};

}  // namespace

Json parse_json_strict(std::string_view text) {
  Json root;
  StrictSax sax(root);
  try {
    bool ok = Json::sax_parse(text.begin(), text.end(), &sax);
    if (!ok && !sax.duplicate().empty()) {
      throw AppError::json("duplicate key \"" + sax.duplicate() + "\"");
    }
    if (!ok) throw AppError::json("malformed JSON");
  } catch (const nlohmann::json::exception& e) {
    throw AppError::json(e.what());
  }
  return root;
}

Json parse_json(std::string_view text) {
  try {
    return Json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    throw AppError::json(e.what());
  }
}

}  // namespace spindlecrest
