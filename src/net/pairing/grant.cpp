#include "net/pairing/grant.hpp"

#include <fmt/format.h>

#include <limits>
#include <map>
#include <set>

#include "core/app_error.hpp"
#include "core/hex.hpp"
#include "core/json.hpp"
#include "crypto/crypto.hpp"
#include "db/pool.hpp"
#include "db/users.hpp"
#include "oplog/flush.hpp"
#include "oplog/store.hpp"
#include "vault/vault.hpp"

namespace spindlecrest::net {

namespace {

// Wipes every block it hands back, so parsed texts leave nothing behind.
template <class T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) {}
  T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, std::size_t n) {
    wipe(p, n * sizeof(T));
    std::allocator<T>().deallocate(p, n);
  }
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
  explicit GrantSax(GrantJson& root) : Base(root, false) {}
  bool start_object(std::size_t n) {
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
  bool key(string_t& k) { return keys_.back().insert(k).second && Base::key(k); }

 private:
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

// Appends `text` as a quoted JSON string.
void append_text(SecretBytes& out, std::string_view text) {
  std::string quoted;
  try {
    quoted = Json(text).dump();
  } catch (const Json::exception& e) {
    throw AppError::json(e.what());
  }
  out.append(bytes_of(quoted));
}

void append_raw(SecretBytes& out, std::string_view raw) { out.append(bytes_of(raw)); }

}  // namespace

Task<SecretString> build_grant(db::Pool& pool, Vault& vault) {
  co_await oplog::flush(pool, vault);
  auto identity = vault.vault_identity();
  auto user = co_await db::get_user(pool, identity->user_id);
  auto personal = co_await pool.scalar<std::string>(
      "SELECT team_id FROM teams WHERE is_personal = 1 AND is_deleted = 0");
  if (!personal) throw AppError::not_found("personal workspace");
  auto key_rows = co_await pool.query(
      "SELECT team_id, key_version, wrapped_key, created_by, created_at FROM team_keys\n"
      "WHERE recipient_user_id = ? AND team_id = ? ORDER BY key_version",
      identity->user_id, *personal);
  std::vector<std::string> op_teams;
  for (const auto& row : key_rows) {
    auto team = row.get<std::string>(0);
    if (op_teams.empty() || op_teams.back() != team) op_teams.push_back(std::move(team));
  }
  std::vector<oplog::WireOp> ops;
  for (const auto& team : op_teams) {
    auto rows = co_await pool.query(
        "SELECT op_id, team_id, target_table, record_id, action, payload_json, hlc, author_user_id,\n"
        "author_device_id, signature\n"
        "FROM operations_log WHERE target_table = 'teams' AND record_id = ?1 AND team_id = ?1 ORDER BY rowid",
        team);
    for (const auto& row : rows) ops.push_back(oplog::op_to_wire(oplog::read_op(row)));
  }

  SecretBytes out;
  append_raw(out, "{\"userId\":");
  append_text(out, identity->user_id);
  append_raw(out, ",\"displayName\":");
  append_text(out, user.display_name);
  append_raw(out, ",\"secret\":\"");
  {
    IdentitySecret secret = identity->secret();
    SecretString hex(to_hex(secret.span()));
    out.append(bytes_of(hex.view()));
  }
  append_raw(out, "\",\"signingKey\":\"");
  append_raw(out, to_hex(identity->signing_key.span()));
  append_raw(out, "\",\"encryptionKey\":\"");
  append_raw(out, to_hex(x25519_public_key(identity->encryption_secret).span()));
  append_raw(out, "\",\"personalTeamId\":");
  append_text(out, *personal);
  append_raw(out, ",\"teamKeys\":[");
  for (std::size_t i = 0; i < key_rows.size(); ++i) {
    const auto& row = key_rows[i];
    if (i > 0) append_raw(out, ",");
    append_raw(out, "{\"teamId\":");
    append_text(out, row.get<std::string>(0));
    append_raw(out, fmt::format(",\"keyVersion\":{},\"wrappedKey\":\"", row.get<std::int64_t>(1)));
    append_raw(out, to_hex(row.get<db::Blob>(2)));
    append_raw(out, "\",\"createdBy\":");
    append_text(out, row.get<std::string>(3));
    append_raw(out, fmt::format(",\"createdAt\":{}}}", row.get<std::int64_t>(4)));
  }
  append_raw(out, "],\"teamOps\":[");
  for (std::size_t i = 0; i < ops.size(); ++i) {
    if (i > 0) append_raw(out, ",");
    try {
      append_raw(out, Json(ops[i]).dump());
    } catch (const Json::exception& e) {
      throw AppError::json(e.what());
    }
  }
  append_raw(out, "]}");
  co_return SecretString(std::string(out.view()));
}

std::string seal_grant(const PairingKeys& keys, SecretString grant_json) {
  auto key = pairing_expand(keys, "grant");
  const Nonce12 zero{};
  std::vector<std::uint8_t> sealed;
  try {
    sealed = aead_encrypt(key.span(), zero, bytes_of(kGrantAad), bytes_of(grant_json.view()));
  } catch (const AppError&) {
    throw AppError::crypto("could not encrypt the pairing grant");
  }
  return to_hex(sealed);
}

Grant open_grant(const PairingKeys& keys, std::string_view sealed) {
  const auto unreadable = [] { return AppError::net("The other device sent an unreadable pairing grant"); };
  auto bytes = from_hex(sealed);
  if (!bytes) throw unreadable();
  auto key = pairing_expand(keys, "grant");
  const Nonce12 zero{};
  auto plain = aead_decrypt(key.span(), zero, bytes_of(kGrantAad), *bytes);
  if (!plain) throw unreadable();
  try {
    GrantJson root;
    GrantSax sax(root);
    const auto text = plain->view();
    if (text.find('\0') != std::string_view::npos) throw Unreadable{};
    // The text reader alone: the library's sax_parse also instantiates its binary readers, which
    // assume the default string type.
    using Adapter = nlohmann::detail::iterator_input_adapter<const char*>;
    nlohmann::detail::parser<GrantJson, Adapter> parser(Adapter(text.data(), text.data() + text.size()), nullptr,
                                                        false, false);
    if (!parser.sax_parse(&sax, true)) throw Unreadable{};
    return grant_of(root);
  } catch (const Unreadable&) {
  } catch (const GrantJson::exception&) {
  }
  throw unreadable();
}

}  // namespace spindlecrest::net
