// Several devices in one process, each with its own identity, database file and unlocked vault,
// and the exchange of one device's log with another through apply_remote_ops.
#pragma once

#include <algorithm>
#include <map>
#include <random>

#include "membership/keys.hpp"
#include "oplog/apply.hpp"
#include "oplog/oplog_fixture.hpp"
#include "vault/wrap.hpp"

namespace sc_test {

// Unlocked on construction, so it can write at once. The public writers end with flush(), except
// insert_member, which leaves that to its caller.
struct Device : OplogDb {
  explicit Device(const std::string& name) : OplogDb(name) { unlock(); }

  db::Pool& pool() { return db.db(); }
  const std::string& user() const { return me.user_id; }

  // A shared team founded here: the team row, the founder's own ADMIN row and a first key.
  std::string found_team(const std::string& name = "Team") {
    // The team id is made from the founder's signing key, so it is tied to this device's identity.
    std::string team = new_team_id(me.signing_key.span());
    const std::uint32_t version = membership::new_key_version({});
    exec(
        "INSERT INTO teams (team_id, name, key_version, created_by, created_at, updated_at) VALUES (?, ?, ?, ?, 10, 10)",
        team, name, static_cast<std::int64_t>(version), me.user_id);
    // The founder was added by nobody, so added_by is stored as NULL.
    insert_member(team, me, "Me", "ADMIN", std::nullopt);
    auto key = random_key<WorkspaceKey>();
    // The founder wraps the key for itself: it is both the recipient and the one named as creator.
    block_on(membership::wrap_key_for_member(pool(), team, version, me.user_id, blob(me.encryption_key.span()), key,
                                             me.user_id, 10));
    // The plain key enters this device's vault under the same version as the wrapped copy, and
    // that version becomes current, before flush() runs.
    vault->add_workspace_key(team, version, key);
    vault->set_current_key_version(team, version);
    flush();
    return team;
  }

  // Takes the public keys from `who` but the name and role as given. The times are fixed numbers,
  // 20 here and 30 in later changes, so rows come out the same on each run.
  void insert_member(const std::string& team, const Identity& who, const std::string& name, const std::string& role,
                     std::optional<std::string> added_by) {
    exec(
        "INSERT INTO team_members (team_id, user_id, display_name, role, ed25519_pubkey, x25519_pubkey, added_by,"
        " created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, 20, 20)",
        team, who.user_id, name, role, blob(who.signing_key.span()), blob(who.encryption_key.span()), added_by);
  }

  // Written and signed here, as an admin of the team would.
  void add_member(const std::string& team, const Device& who, const std::string& role) {
    // Of a 26-character ULID this leaves the last six characters; an id shorter than 20 would make
    // substr throw.
    insert_member(team, who.me, "Member " + who.me.user_id.substr(20), role, me.user_id);
    flush();
  }
  // A user with no row in the team changes nothing, as the UPDATE then matches no row.
  void set_role(const std::string& team, const std::string& user_id, const std::string& role) {
    exec("UPDATE team_members SET role = ?, updated_at = 30 WHERE team_id = ? AND user_id = ?", role, team, user_id);
    flush();
  }
  // The row stays and only its flag changes, so passing false brings a removed member back with
  // the same keys and role.
  void set_member_deleted(const std::string& team, const std::string& user_id, bool deleted) {
    exec("UPDATE team_members SET is_deleted = ?, updated_at = 30 WHERE team_id = ? AND user_id = ?", deleted ? 1 : 0,
         team, user_id);
    flush();
  }

  // Blocks until the whole batch is handled. `source` names where the operations came from;
  // exchange passes the sending device's id.
  ApplyOutcome apply(std::vector<Op> ops, const std::string& source = "PEER") {
    return block_on(apply_remote_ops(pool(), *vault, std::move(ops), source));
  }

  std::vector<Op> log_of(const std::string& team) { return ops("team_id = '" + team + "'"); }

  // Empty both for a user who never was a member and for one whose row is marked deleted.
  std::optional<std::string> role_of(const std::string& team, const std::string& user_id) {
    return scalar<std::string>("SELECT role FROM team_members WHERE team_id = ? AND user_id = ? AND is_deleted = 0",
                               team, user_id);
  }

  static db::Blob blob(ByteView b) { return db::Blob(b.begin(), b.end()); }
};

enum class Order { Log, Reversed, Shuffled };

// Feeds the team's log of `from` to `to` in pages; the outcomes summed.
inline ApplyOutcome exchange(Device& from, Device& to, const std::string& team, Order order = Order::Log,
                             std::size_t page = 1000, std::uint32_t seed = 1) {
  auto ops = from.log_of(team);
  if (order == Order::Reversed) std::reverse(ops.begin(), ops.end());
  if (order == Order::Shuffled) {
    // Seeded, so a failing order can be run again with the same seed.
    std::mt19937 rng(seed);
    std::shuffle(ops.begin(), ops.end(), rng);
  }
  ApplyOutcome sum;
  // With 2500 operations and a page of 1000 the batches hold 1000, 1000 and 500. An empty log
  // makes no call and returns a zero outcome. `page` must be above zero, or `at` would never
  // advance.
  for (std::size_t at = 0; at < ops.size(); at += page) {
    std::vector<Op> part(ops.begin() + static_cast<std::ptrdiff_t>(at),
                         ops.begin() + static_cast<std::ptrdiff_t>(std::min(ops.size(), at + page)));
    auto o = to.apply(std::move(part), from.me.device_id);
    sum.applied += o.applied;
    sum.duplicates += o.duplicates;
    // Counts add up page by page and are not taken back: an operation reported as pending in one
    // page stays in the sum even if a later page settles it.
    sum.pending += o.pending;
    sum.merged_tags += o.merged_tags;
    sum.rejected.insert(sum.rejected.end(), o.rejected.begin(), o.rejected.end());
    sum.failed.insert(sum.failed.end(), o.failed.begin(), o.failed.end());
    sum.key_workspaces.insert(o.key_workspaces.begin(), o.key_workspaces.end());
    // Keeps the first key error; those of later pages are dropped.
    if (o.key_error && !sum.key_error) sum.key_error = o.key_error;
  }
  return sum;
}

// All: every column. Synced: without updated_at, which a row written here keeps as written.
enum class Columns { All, Synced };

// `deleted` stays false for a table that has no is_deleted column.
struct RowText {
  std::string text;
  bool deleted = false;
};

// Every synced table's rows of the team by "table:key", as text.
inline std::map<std::string, RowText> team_row_map(Device& d, const std::string& team, Columns columns = Columns::All) {
  // The second item is an SQL expression. Tables without a single key column join two with ":", so
  // a row has the same name on each device.
  static const std::vector<std::pair<std::string, std::string>> kTables = {
      {"teams", "team_id"},
      {"credentials", "id"},
      {"connections", "id"},
      {"tags", "id"},
      {"connection_tags", "connection_id || ':' || tag_id"},
      {"known_hosts", "id"},
      {"team_members", "user_id"},
      {"team_keys", "key_version || ':' || recipient_user_id"}};
  // Sorted by key, so two devices compare equal whatever order their rows were stored in.
  std::map<std::string, RowText> out;
  for (const auto& [table, key] : kTables) {
    // The key is selected ahead of the table's own columns, so it sits at index 0 and the column
    // loop starts at 1.
    for (const auto& row : d.query("SELECT " + key + " AS row_key, * FROM " + table + " WHERE team_id = ?", team)) {
      RowText r;
      for (std::size_t i = 1; i < row.size(); ++i) {
        const auto& name = row.names()[i];
        // updated_at is left out only for Columns::Synced, legacy_secret in both modes.
        if ((columns == Columns::Synced && name == "updated_at") || name == "legacy_secret") continue;
        r.text += " " + name + "=";
        // Each type is written in its own form, so the text '1' and the number 1 do not compare
        // equal, nor does an empty text equal NULL.
        const auto& v = row.at(i);
        if (std::holds_alternative<std::nullptr_t>(v))
          r.text += "NULL";
        else if (auto p = std::get_if<std::int64_t>(&v))
          r.text += std::to_string(*p);
        else if (auto p = std::get_if<std::string>(&v))
          r.text += "'" + *p + "'";
        else if (auto p = std::get_if<db::Blob>(&v))
          r.text += "x" + to_hex(*p);
        else
          r.text += std::to_string(std::get<double>(v));
        // Expects an integer: std::get throws on a NULL or a text here.
        if (name == "is_deleted") r.deleted = std::get<std::int64_t>(v) == 1;
      }
      out.emplace(table + ":" + row.get<std::string>(0), std::move(r));
    }
  }
  return out;
}

// One line per row, so a failed comparison of two devices shows which rows differ.
inline std::string team_rows(Device& d, const std::string& team, Columns columns = Columns::All) {
  std::string out;
  for (const auto& [key, row] : team_row_map(d, team, columns)) out += key + row.text + "\n";
  return out;
}

// (op id, valid) of the team's log, by op id.
inline std::string valid_flags(Device& d, const std::string& team) {
  std::string out;
  // Ordered by id and not by arrival, so devices that received the same operations in different
  // orders give the same text.
  for (const auto& row : d.query("SELECT op_id, valid FROM operations_log WHERE team_id = ? ORDER BY op_id", team)) {
    out += row.get<std::string>(0) + "=" + std::to_string(row.get<std::int64_t>(1)) + "\n";
  }
  return out;
}

}  // namespace sc_test
