/*
 * Writes a batch of import candidates to one workspace inside a single transaction. Each candidate
 * has its tags and key resolved to ids first, then its connection is inserted; jump hosts are
 * linked in a second pass, once the whole batch has ids. Problems with a single tag, key or
 * connection become warnings and the import goes on, while other errors undo everything. The
 * Importer carries the caches, warnings and created rows from one candidate to the next.
 */
#include "import/apply.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <unordered_map>

#include "core/app_error.hpp"
#include "core/secret.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "core/utf8.hpp"
#include "credentials/credential_store.hpp"
#include "credentials/private_key.hpp"
#include "db/teams.hpp"
#include "forwards/json_fields.hpp"
#include "import/home.hpp"
#include "import/include.hpp"
#include "records/connections.hpp"
#include "records/tags.hpp"
#include "vault/vault.hpp"

namespace spindlecrest {

namespace {

// One distinct key file, read and inspected when its first candidate needs it.
struct KeyFile {
  std::string path;  // expanded
  std::string name;  // the credential's name
  // Set together with info, and only when problem is empty; settle_key relies on that when it
  // dereferences both.
  std::optional<SecretString> text;
  std::optional<PrivateKeyInfo> info;
  std::optional<std::string> problem;  // the warning when the key is not usable
};

KeyFile read_key_file(const std::string& as_given, const std::optional<std::string>& home) {
  KeyFile k;
  k.path = expand_tilde(as_given, home);
  const auto file_name = std::filesystem::path(k.path).filename().string();
  // A path ending in a slash has no file name, so the text as given serves as the name. File names
  // need not be UTF-8, hence the lossy conversion.
  k.name = file_name.empty() ? as_given : lossy_utf8(file_name);
  SmallFileError error;
  auto read = read_small_file(k.path, kMaxConfigFileBytes, error);
  if (!read) {
    k.problem = fmt::format("Could not read key {}: {}", k.path, file_error_text(error));
    return k;
  }
  SecretString text = std::move(*read);
  if (!is_valid_utf8(text.view())) {
    k.problem = fmt::format("Could not read key {}: {}", k.path, "not valid UTF-8");
    return k;
  }
  try {
    k.info = inspect_private_key(text.view());
  } catch (const AppError& e) {
    k.problem = fmt::format("{}: {}", k.path, e.display());
    return k;
  }
  k.text = std::move(text);
  return k;
}

// A connection this call inserted, kept so that link_jump_hosts can match it by lowercase name and
// knows which jump host it asked for.
struct Created {
  std::string name_lower;
  std::string id;
  std::optional<std::string> proxy_jump;
};

// The working state of one call.
struct Importer {
  // The four references point at locals of apply_import, whose frame outlives the importer. The
  // order of the fields matters, as the importer is built by position.
  db::Handle& tx;
  const Vault& vault;
  const std::string& team;
  const std::optional<std::string>& home;
  ImportResult result;
  std::unordered_map<std::string, std::string> tag_cache;
  std::unordered_map<std::string, std::optional<std::string>> key_cache;
  std::vector<Created> created;

  Task<std::vector<std::string>> tag_ids(const ImportCandidate& c, const std::vector<std::string>& extra) {
    std::vector<std::string> ids;
    // A coroutine lambda reaches its captures through the closure object, so the closure must stay
    // alive until each call has finished. Holding it in a local and awaiting each call at once
    // ensures that.
    auto take = [&](const std::string& text) -> Task<void> {
      const std::string trimmed_text = trimmed(text);
      // Case and outer spaces are ignored, so "Prod" and " prod " share one id within a call, and
      // the first spelling met is the one passed on to the store.
      const std::string cache_key = unicode_lower(trimmed_text);
      if (auto it = tag_cache.find(cache_key); it != tag_cache.end()) {
        ids.push_back(it->second);
        co_return;
      }
      auto parsed = parse_tag_text(trimmed_text);
      if (!parsed) {
        result.warnings.push_back(fmt::format("Skipped invalid tag \"{}\"", text));
        co_return;
      }
      TagInput input{team, parsed->key, parsed->value, std::nullopt};
      Tag tag = co_await create_or_revive_tag_tx(tx, input);
      tag_cache.emplace(cache_key, tag.id);
      ids.push_back(tag.id);
    };
    for (const auto& t : c.tags) co_await take(t);
    for (const auto& t : extra) co_await take(t);
    co_return ids;
  }

  Task<std::optional<std::string>> credential_for(const std::string& as_given) {
    if (auto it = key_cache.find(as_given); it != key_cache.end()) co_return it->second;
    // One key file at a time: its text is wiped once it is sealed, before the next is read.
    auto read = [&as_given, this] { return read_key_file(as_given, home); };
    // The file is read and parsed off the coroutine's thread. The lambda's references stay valid
    // because this frame is suspended until the work is done.
    KeyFile key = co_await run_blocking(std::move(read));
    std::optional<std::string> id = co_await settle_key(key);
    // A missing result is cached too: if ten hosts name the same unreadable key, it is read once
    // and warned about once. The cache goes by the path as given, so two spellings of one path are
    // separate entries.
    key_cache.emplace(as_given, id);
    co_return id;
  }

  Task<std::optional<std::string>> settle_key(KeyFile& k) {
    if (k.problem) {
      result.warnings.push_back(*k.problem);
      co_return std::nullopt;
    }
    // A live credential with the same fingerprint in this workspace is reused, before the
    // passphrase warning, so a key already stored adds neither a row nor a warning. A key without
    // a fingerprint skips this lookup.
    if (k.info->fingerprint) {
      auto found = co_await tx.scalar<std::string>(
          "SELECT id FROM credentials WHERE team_id = ? AND fingerprint = ? AND is_deleted = 0 LIMIT 1", team,
          *k.info->fingerprint);
      if (found) co_return found;
    }
    if (k.info->encrypted) {
      result.warnings.push_back(
          fmt::format("Key \"{}\" is passphrase-protected; add its passphrase under Credentials", k.name));
    }
    CredentialInput input;
    input.team_id = team;
    input.name = k.name;
    input.cred_type = CredType::Key;
    input.private_key = std::move(*k.text);
    k.text.reset();
    try {
      Credential made = co_await insert_credential(tx, vault, input);
      ++result.credentials_created;
      co_return made.id;
    } catch (const AppError& e) {
      // A key refused by validation costs only the credential; the connection is still imported
      // without one. Other errors pass through and end the import.
      if (e.kind() != ErrorKind::Validation) throw;
      result.warnings.push_back(fmt::format("Didn't import key \"{}\": {}", k.name, e.display()));
    }
    co_return std::nullopt;
  }

  Task<void> candidate(const ImportCandidate& c, const ImportRequest& request) {
    auto tags = co_await tag_ids(c, request.extra_tags);
    std::optional<std::string> credential;
    // Without the import option the identity file is ignored and no key file is read.
    if (request.import_identity_files && c.identity_file) credential = co_await credential_for(*c.identity_file);
    ConnectionInput input;
    input.team_id = team;
    input.name = c.name;
    input.host = c.host;
    input.port = c.port;
    input.username = c.username;
    input.credential_id = credential;
    input.notes = c.notes;
    input.port_forwards = c.port_forwards;
    input.tag_ids = std::move(tags);
    try {
      auto id = co_await insert_connection_tx(tx, input);
      // Recorded only after the insert succeeded, so a skipped candidate is neither counted in the
      // result nor considered as a jump host by its batch name.
      created.push_back({unicode_lower(c.name), std::move(id), c.proxy_jump});
    } catch (const AppError& e) {
      // These two kinds skip the one candidate; anything else aborts the batch.
      if (e.kind() != ErrorKind::Validation && e.kind() != ErrorKind::NotFound) throw;
      result.warnings.push_back(fmt::format("Skipped \"{}\": {}", c.name, e.display()));
    }
  }

  Task<void> link_jump_hosts() {
    // Read through the open transaction, so the list covers the rows just inserted as well as
    // older ones. That lets the second search match a new connection by its host, which the first
    // search does not look at.
    const auto stored = co_await query_connections(tx, team);
    for (const auto& entry : created) {
      if (!entry.proxy_jump) continue;
      const std::string target = jump_host_name(*entry.proxy_jump);
      std::optional<std::string> found;
      for (const auto& other : created) {
        // Connections of this batch win over stored ones of the same name. The entry itself is
        // left out, so a host whose jump host shares its name is not linked to itself.
        if (other.id != entry.id && other.name_lower == target) {
          found = other.id;
          break;
        }
      }
      if (!found) {
        for (const auto& conn : stored) {
          if (conn.id == entry.id) continue;
          if (unicode_lower(conn.name) == target || unicode_lower(conn.host) == target) {
            found = conn.id;
            break;
          }
        }
      }
      if (!found) {
        result.warnings.push_back(
            fmt::format("Jump host \"{}\" for \"{}\" was not found", *entry.proxy_jump, entry.name_lower));
        continue;
      }
      co_await tx.execute("UPDATE connections SET jump_host_id = ?, updated_at = ? WHERE id = ?", *found, now_ms(),
                          entry.id);
      // For "a,b" the link goes to a, and the warning tells the user that b was left out.
      if (entry.proxy_jump->find(',') != std::string::npos) {
        result.warnings.push_back(fmt::format("Jump host chain \"{}\" for \"{}\": only its first hop was linked",
                                              *entry.proxy_jump, entry.name_lower));
      }
    }
  }
};

}  // namespace

void from_json(const Json& j, ImportRequest& r) {
  if (!j.is_object()) throw JsonShapeError("invalid type, expected struct ImportRequest");
  // Clears whatever the target held. The fields are then filled in place, so after a throw the
  // request may be partly set.
  r = ImportRequest{};
  r.team_id = json_optional_string(j, "teamId");
  const Json* candidates = json_field(j, "candidates");
  if (candidates == nullptr) throw JsonShapeError("missing field `candidates`");
  if (!candidates->is_array()) json_wrong_type("candidates", "a sequence");
  r.candidates.reserve(candidates->size());
  for (const auto& c : *candidates) r.candidates.push_back(c.get<ImportCandidate>());
  // Null counts as absent for the optional keys, whereas a null candidate list is refused.
  if (const Json* extra = json_field(j, "extraTags"); extra != nullptr && !extra->is_null()) {
    r.extra_tags = json_string_list(*extra, "extraTags");
  }
  if (const Json* keys = json_field(j, "importIdentityFiles"); keys != nullptr && !keys->is_null()) {
    if (!keys->is_boolean()) json_wrong_type("importIdentityFiles", "a boolean");
    r.import_identity_files = keys->get<bool>();
  }
}

void to_json(Json& j, const ImportResult& r) {
  j = Json::object();
  j["created"] = r.created;
  j["credentialsCreated"] = r.credentials_created;
  j["warnings"] = r.warnings;
}

// "web" becomes a value with an empty key and "env:prod" becomes key env, value prod. ":prod",
// "env:" and "a:b:c" are refused, as is text with a space or a comma.
std::optional<TagText> parse_tag_text(std::string_view text) {
  if (text.empty() || has_unicode_space(text) || text.find(',') != std::string_view::npos) return std::nullopt;
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return TagText{"", std::string(text)};
  const std::string_view key = text.substr(0, colon);
  const std::string_view value = text.substr(colon + 1);
  if (key.empty() || value.empty() || value.find(':') != std::string_view::npos) return std::nullopt;
  return TagText{std::string(key), std::string(value)};
}

std::string jump_host_name(std::string_view proxy_jump) {
  std::string_view hop = trim_unicode_space(proxy_jump.substr(0, proxy_jump.find(',')));
  if (hop.starts_with("ssh://")) hop.remove_prefix(6);
  if (const std::size_t at = hop.rfind('@'); at != std::string_view::npos) hop.remove_prefix(at + 1);
  // "[fe80::1]:22" names fe80::1; otherwise the port follows the first ":".
  if (hop.starts_with('[') && hop.find(']') != std::string_view::npos) {
    hop = hop.substr(1, hop.find(']') - 1);
  } else {
    hop = hop.substr(0, hop.find(':'));
  }
  return unicode_lower(hop);
}

Task<ImportResult> apply_import(db::Pool& pool, const Vault& vault, ImportRequest request) {
  const auto home = home_dir();
  // Checked before anything is written, and only when a key would really be imported, so a batch
  // without identity files works with a locked vault.
  if (request.import_identity_files && !vault.vault_is_unlocked() &&
      std::any_of(request.candidates.begin(), request.candidates.end(),
                  [](const ImportCandidate& c) { return c.identity_file.has_value(); })) {
    throw vault_locked();
  }
  const std::string team = co_await db::resolve_workspace(pool, request.team_id);
  co_await db::require_writer(pool, team);

  auto tx = co_await pool.begin(db::TxMode::Immediate);
  Importer importer{tx, vault, team, home, {}, {}, {}, {}};
  // A catch handler cannot contain co_await, so the exception is kept here and the rollback runs
  // after the handler. The commit is inside the try, so a failed commit takes the same path.
  std::exception_ptr failed;
  try {
    for (const auto& c : request.candidates) co_await importer.candidate(c, request);
    // Must follow the loop, since a candidate may name a jump host that comes later in the list.
    co_await importer.link_jump_hosts();
    co_await tx.commit();
  } catch (...) {
    failed = std::current_exception();
  }
  if (failed) {
    try {
      co_await tx.rollback();
    } catch (const std::exception&) {
      // The pool rolls back a connection handed back in a transaction.
    }
    std::rethrow_exception(failed);
  }
  importer.result.created = static_cast<std::int64_t>(importer.created.size());
  // A member of a local is not moved implicitly on return, so the move is spelled out to avoid
  // copying the warnings.
  co_return std::move(importer.result);
}

}  // namespace spindlecrest
