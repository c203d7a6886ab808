/*
 * Copies connections into another workspace by collecting them and the jump hosts they lead to,
 * then giving every copy a new id. The collected list drives the rest: the tags and credentials it
 * names are matched to ids in the target, and maps from old id to new id translate the references
 * when rows are inserted. Tags come first, in transactions of their own; credentials, connections
 * and tag links then go in together in one transaction. A reference with no entry in its map is
 * dropped from the copy.
 */
#include "records/copy.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "core/app_error.hpp"
#include "core/time.hpp"
#include "core/ulid.hpp"
#include "credentials/credential.hpp"
#include "credentials/credential_store.hpp"
#include "db/teams.hpp"
#include "records/connections.hpp"
#include "records/tags.hpp"
#include "vault/vault.hpp"

namespace spindlecrest {

namespace {

// The four-iterator std::equal also compares lengths, so "prod" and "production" differ. Only A to
// Z are folded ('A' is 65, and 65 + 32 is 'a'); bytes outside ASCII must match exactly.
bool ascii_iequal(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    return lower(x) == lower(y);
  });
}

// id is the copy's new id, while source still carries the original one. sealed stays empty for a
// credential without a secret.
struct PreparedCredential {
  std::string id;
  Credential source;
  std::optional<std::vector<std::uint8_t>> sealed;
};

// Every connection after its jump host when both are copied; a loop of jump hosts is cut once.
std::vector<const Connection*> write_order(const std::vector<Connection>& walked) {
  // The pointers lead into walked, so that vector must outlive the result and keep its elements in
  // place.
  std::map<std::string, const Connection*> by_id;
  for (const auto& c : walked) by_id.emplace(c.id, &c);
  std::vector<const Connection*> out;
  std::set<std::string> placed;
  for (auto it = walked.rbegin(); it != walked.rend(); ++it) {
    std::vector<const Connection*> chain;
    // placed ends the chain at a connection already written, and so ends a loop too. With A
    // jumping to B and B to A, starting at B gives the chain B, A; reversed, A comes out before
    // its host B.
    for (const Connection* c = &*it; c != nullptr && placed.insert(c->id).second;) {
      chain.push_back(c);
      auto next = c->jump_host_id ? by_id.find(*c->jump_host_id) : by_id.end();
      c = next == by_id.end() ? nullptr : next->second;
    }
    out.insert(out.end(), chain.rbegin(), chain.rend());
  }
  return out;
}

}  // namespace

void to_json(Json& j, const CopyCounts& c) {
  j = Json::object();
  j["connections"] = c.connections;
  j["credentials"] = c.credentials;
  j["tags"] = c.tags;
}

Task<CopyCounts> copy_connections(db::Pool& pool, const Vault& vault, std::vector<std::string> ids,
                                  std::string team_id) {
  auto target = co_await db::resolve_workspace(pool, team_id);
  co_await db::require_writer(pool, target);

  // Walk: the last given id first, each jump host chain followed depth-first.
  std::vector<Connection> walked;
  std::set<std::string> visited;
  std::vector<std::string> stack(ids.begin(), ids.end());
  while (!stack.empty()) {
    auto id = std::move(stack.back());
    stack.pop_back();
    // An id can come up twice: given by the caller and again as a jump host, or through a loop of
    // hosts.
    if (!visited.insert(id).second) continue;
    std::optional<Connection> found;
    try {
      found = co_await get_connection(pool, id);
    } catch (const AppError&) {
      // A connection that cannot be read is left out and the walk goes on.
      continue;
    }
    // A connection already in the target is not duplicated, and its jump host is not followed from
    // here.
    if (found->team_id == target) continue;
    if (found->jump_host_id) stack.push_back(*found->jump_host_id);
    walked.push_back(std::move(*found));
  }
  if (walked.empty()) throw AppError::validation("Those connections are already in that workspace");

  CopyCounts counts;

  // Tags, in ascending id order, reused or created in the target one by one.
  std::set<std::string> tag_ids;
  for (const auto& c : walked) tag_ids.insert(c.tag_ids.begin(), c.tag_ids.end());
  std::map<std::string, std::string> tag_map;
  if (!tag_ids.empty()) {
    // query_tags returns live tags, so a deleted source tag is not found below and gets no entry
    // in tag_map.
    auto all_tags = co_await query_tags(pool, std::nullopt);
    auto target_tags = co_await query_tags(pool, target);
    for (const auto& tag_id : tag_ids) {
      auto source = std::find_if(all_tags.begin(), all_tags.end(), [&](const Tag& t) { return t.id == tag_id; });
      if (source == all_tags.end()) continue;
      // Compared with the list read before the loop: two source tags of exactly the same name, new
      // to the target, both count although they end up as one tag.
      bool had_namesake = std::any_of(target_tags.begin(), target_tags.end(), [&](const Tag& t) {
        return ascii_iequal(t.key, source->key) && ascii_iequal(t.value, source->value);
      });
      TagInput input;
      input.team_id = target;
      input.key = source->key;
      input.value = source->value;
      input.color = source->color;
      auto made = co_await create_or_revive_tag(pool, std::move(input));
      tag_map.emplace(tag_id, made.id);
      if (!had_namesake) ++counts.tags;
    }
  }

  // Credentials, in walk order, re-sealed for the target under new ids.
  std::map<std::string, std::string> credential_map;
  std::vector<PreparedCredential> prepared;
  for (const auto& c : walked) {
    // Three connections sharing one credential lead to one copied row, and all three copies refer
    // to it.
    if (!c.credential_id || credential_map.contains(*c.credential_id)) continue;
    std::optional<Credential> source;
    try {
      source = co_await get_credential(pool, *c.credential_id);
    } catch (const AppError&) {
      continue;
    }
    PreparedCredential p{new_ulid_string(), std::move(*source), std::nullopt};
    if (p.source.has_secret) {
      std::optional<CredentialSecret> secret = co_await load_credential_secret(pool, vault, p.source.id);
      // The secret is sealed for the new id, so that id has to be chosen before this step.
      p.sealed = seal_credential_secret(vault, target, p.id, secret);
    }
    // The map entry comes before the move, which may leave the strings of p empty.
    credential_map.emplace(p.source.id, p.id);
    prepared.push_back(std::move(p));
  }

  auto now = now_ms();
  std::map<std::string, std::string> connection_map;
  // All new ids exist before the first insert, so a jump host reference can be translated
  // whichever row is written first.
  for (const auto& c : walked) connection_map.emplace(c.id, new_ulid_string());
  auto mapped = [](const std::map<std::string, std::string>& m, const std::optional<std::string>& id) {
    std::optional<std::string> out;
    if (id) {
      if (auto it = m.find(*id); it != m.end()) out = it->second;
    }
    return out;
  };

  auto tx = co_await pool.begin();
  // Foreign keys are checked at commit instead of per statement. In a loop of jump hosts, one row
  // has to name another that is not inserted yet.
  co_await tx.execute("PRAGMA defer_foreign_keys = ON");
  for (const auto& p : prepared) {
    const auto& s = p.source;
    co_await tx.execute(
        "INSERT INTO credentials (id, team_id, name, cred_type, username, encrypted_secret, public_key, fingerprint, "
        "has_passphrase, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        p.id, target, s.name, cred_type_text(s.cred_type), s.username, p.sealed, s.public_key, s.fingerprint,
        s.has_passphrase, now, now);
    ++counts.credentials;
  }
  for (const Connection* c : write_order(walked)) {
    const auto& new_id = connection_map.at(c->id);
    co_await tx.execute(
        "INSERT INTO connections (id, team_id, name, host, port, username, credential_id, jump_host_id, notes, "
        "port_forwards, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        new_id, target, c->name, c->host, c->port, c->username, mapped(credential_map, c->credential_id),
        mapped(connection_map, c->jump_host_id), c->notes, serialize_port_forwards(c->port_forwards), now, now);
    std::vector<std::string> tags;
    for (const auto& t : c->tag_ids) {
      if (auto it = tag_map.find(t); it != tag_map.end()) tags.push_back(it->second);
    }
    co_await set_connection_tags(tx, new_id, target, tags, now);
    ++counts.connections;
  }
  co_await tx.commit();
  co_return counts;
}

}  // namespace spindlecrest
