/*
 * Parses the opened grant text into a Grant, strictly and all or nothing. read_grant_json runs the
 * library's text parser into GrantSax, which builds a GrantJson tree on a wiping allocator and
 * stops at duplicate names or deep nesting. grant_of then walks the tree through small typed
 * getters that throw Unreadable on a missing member or a wrong type. Both that and the library's
 * own exceptions end in the one error the caller sees.
 */
#include "net/pairing/grant.hpp"

#include <limits>
#include <map>
#include <set>

#include "core/app_error.hpp"
#include "core/json.hpp"

namespace spindlecrest::net {

namespace {

// Wipes every block it hands back, so parsed texts leave nothing behind.
template <class T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() = default;
  // The library and the containers rebind the allocator to their own node types, which needs this
  // conversion.
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) {}
  T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, std::size_t n) {
    // Wiped before it is freed, while the block still belongs to this container; n counts
    // elements, so it is scaled to bytes.
    wipe(p, n * sizeof(T));
    std::allocator<T>().deallocate(p, n);
  }
  // There is no state, so a block from one instance may be freed by another.
  template <class U>
  bool operator==(const WipingAllocator<U>&) const {
    return true;
  }
};

using WipedString = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;
using GrantJson = nlohmann::basic_json<std::map, std::vector, WipedString, bool, std::int64_t, std::uint64_t, double,
                                       WipingAllocator>;

// A DOM builder that refuses a member named twice and deep nesting.
class GrantSax : public nlohmann::detail::json_sax_dom_parser<GrantJson> {
  using Base = nlohmann::detail::json_sax_dom_parser<GrantJson>;

 public:
  // With false, a syntax error makes the parse return false and throws nothing. The tree is
  // written straight into root, which must outlive this object.
  explicit GrantSax(GrantJson& root) : Base(root, false) {}
  bool start_object(std::size_t n) {
    // Returning false stops the parser at once. Objects and arrays share the one depth count.
    if (++depth_ > kMaxDepth) return false;
    keys_.emplace_back();
    return Base::start_object(n);
  }
  bool end_object() {
    --depth_;
    keys_.pop_back();
    return Base::end_object();
  }
  bool start_array(std::size_t n) { return ++depth_ <= kMaxDepth && Base::start_array(n); }
  bool end_array() {
    --depth_;
    return Base::end_array();
  }
  // The last set belongs to the innermost open object, so two entries of teamKeys may both have a
  // teamId, but one entry may not have it twice. Without the check the later value would replace
  // the earlier one.
  bool key(string_t& k) { return keys_.back().insert(k).second && Base::key(k); }

 private:
  // A grant itself uses three levels: the root, an array and the objects in it. An operation's
  // payload is a string and adds none; the rest is room for members that are skipped.
  static constexpr std::size_t kMaxDepth = 8;
  std::size_t depth_ = 0;
  std::vector<std::set<WipedString>> keys_;
};

struct Unreadable {};

std::string text_of(const GrantJson& j) {
  if (!j.is_string()) throw Unreadable{};
  const auto& s = j.get_ref<const WipedString&>();
  return std::string(s.begin(), s.end());
}

// The parser stores non-negative integers as unsigned and negative ones as signed, so both forms
// are taken. 9223372036854775808 is one past the signed maximum and is refused rather than wrapped
// to a negative number; 1.0 is a float and is refused too.
std::int64_t integer_of(const GrantJson& j) {
  if (j.is_number_unsigned()) {
    auto v = j.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) throw Unreadable{};
    return static_cast<std::int64_t>(v);
  }
  if (!j.is_number_integer()) throw Unreadable{};
  return j.get<std::int64_t>();
}

const GrantJson& member(const GrantJson& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end()) throw Unreadable{};
  return *it;
}

const GrantJson& array_of(const GrantJson& j) {
  if (!j.is_array()) throw Unreadable{};
  return j;
}

oplog::WireOp wire_op_of(const GrantJson& j) {
  if (!j.is_object()) throw Unreadable{};
  oplog::WireOp w;
  w.op_id = text_of(member(j, "opId"));
  w.team_id = text_of(member(j, "teamId"));
  w.target_table = text_of(member(j, "targetTable"));
  w.record_id = text_of(member(j, "recordId"));
  w.action = text_of(member(j, "action"));
  w.payload_json = text_of(member(j, "payloadJson"));
  w.hlc = text_of(member(j, "hlc"));
  w.author_user_id = text_of(member(j, "authorUserId"));
  w.author_device_id = text_of(member(j, "authorDeviceId"));
  w.signature = text_of(member(j, "signature"));
  return w;
}

Grant grant_of(const GrantJson& j) {
  if (!j.is_object()) throw Unreadable{};
  Grant g;
  g.user_id = text_of(member(j, "userId"));
  g.display_name = text_of(member(j, "displayName"));
  const auto& secret = member(j, "secret");
  if (!secret.is_string()) throw Unreadable{};
  // get_ref needs the exact stored type, which the check above ensures. The text goes directly
  // into a SecretString.
  const auto& s = secret.get_ref<const WipedString&>();
  g.secret = SecretString(std::string(s.begin(), s.end()));
  g.signing_key = text_of(member(j, "signingKey"));
  g.encryption_key = text_of(member(j, "encryptionKey"));
  g.personal_team_id = text_of(member(j, "personalTeamId"));
  for (const auto& k : array_of(member(j, "teamKeys"))) {
    if (!k.is_object()) throw Unreadable{};
    g.team_keys.push_back(GrantedKey{text_of(member(k, "teamId")), integer_of(member(k, "keyVersion")),
                                     text_of(member(k, "wrappedKey")), text_of(member(k, "createdBy")),
                                     integer_of(member(k, "createdAt"))});
  }
  for (const auto& op : array_of(member(j, "teamOps"))) g.team_ops.push_back(wire_op_of(op));
  return g;
}

}  // namespace

Grant read_grant_json(std::string_view text) {
  try {
    // The library's lexer takes a NUL byte between tokens for the end of the input, so whatever
    // follows it would go unnoticed.
    if (text.find('\0') != std::string_view::npos) throw Unreadable{};
    GrantJson root;
    GrantSax sax(root);
    // The text reader alone: the library's sax_parse also instantiates its binary readers, which
    // assume the default string type.
    using Adapter = nlohmann::detail::iterator_input_adapter<const char*>;
    nlohmann::detail::parser<GrantJson, Adapter> parser(Adapter(text.data(), text.data() + text.size()), nullptr, false,
                                                        false);
    // The true asks for strict parsing: anything but whitespace after the root value fails.
    if (!parser.sax_parse(&sax, true)) throw Unreadable{};
    return grant_of(root);
  } catch (const Unreadable&) {
  } catch (const GrantJson::exception&) {
  }
  // Reached only through the two empty handlers; a successful parse has already returned.
  throw AppError::net(std::string(kUnreadableGrant));
}

}  // namespace spindlecrest::net
