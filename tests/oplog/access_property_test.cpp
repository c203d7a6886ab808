// Properties of the access rules over random hostile logs: a founder and four users with two
// devices each, plus a stranger, sign honest edits, removals, re-admissions, role changes, leaves,
// and hostile operations (bad signatures, forged authors, forks, missing or foreign prevs, removals
// by anyone with any heads, stamps far ahead and in the past). For each seed, on devices through
// the real apply path:
//  (a) the replay settles, and deleting an operation that does not count, and that no other names
//      as its prev or as a removal's head, leaves every other flag as it was;
//  (b) a removal that counts still counts after any operations its removed member signs are added
//      (a leave, unless an earlier leave of theirs then counts), and none of theirs before any
//      removal of theirs that counts then, that its heads do not lead back to, counts;
//  (d) no operation a removal's heads lead back to, counting without the removal, is voided by it,
//      where its heads are all the remover held (it holds everything signed before it);
//  (e) no junior admin's operation changes a senior admin's role or membership;
//  (c, f) devices fed the operations in different orders and pages hold the same flags and the
//      same rows, deleted ones included (among them records made of void operations only, counted
//      on the way by a device fed the log in its order and never by one fed it reversed), and a
//      check from scratch changes nothing on any of them.
// SC_SEEDS=first-last picks the seeds (a few by default).
#include <random>

#include "support/devices.hpp"
#include "support/hostile.hpp"

namespace sc_test {
namespace {

struct Log {
  std::string team;
  std::vector<Op> ops;
  std::set<std::string> honest_removals;  // whose heads are all of the member's operations before them
};

Op signed_op(const Identity& who, const std::string& team, const std::string& table, const std::string& record,
             const Json& payload, std::uint64_t ms, std::uint16_t counter, const std::string& prev) {
  auto del = payload.find("is_deleted");
  const char* action = del != payload.end() && *del == 1 ? "DELETE" : "UPDATE";
  return hostile::chained(who, hostile::raw_op(who, team, table, record, action, payload.dump(), ms, counter), prev);
}

// Founder (devices 0, 1), users 1-4 (devices 2-9), a stranger (device 10).
std::vector<Identity> devices() {
  std::vector<Identity> out;
  for (int user = 0; user < 5; ++user) {
    Identity first = generate_identity(new_ulid_string(), fmt::format("D{}A", user));
    out.push_back(identity_from_secret(first.user_id, fmt::format("D{}B", user), first.secret()));
    out.push_back(std::move(first));
  }
  out.push_back(generate_identity(new_ulid_string(), "DS"));
  return out;
}

// The newest of the user's operations so far: those no other of theirs names as prev.
std::vector<std::string> tips(const std::vector<Op>& ops, const std::string& user_id) {
  std::set<std::string> named, out;
  for (const auto& op : ops) {
    if (op.author_user_id == user_id) named.insert(op.prev);
  }
  for (const auto& op : ops) {
    if (op.author_user_id == user_id && !named.contains(op.op_id)) out.insert(op.op_id);
  }
  return {out.begin(), out.end()};
}

Log random_log(std::mt19937& rng, const std::vector<Identity>& dev) {
  auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  Log log;
  log.team = new_team_id(dev[0].signing_key.span());
  std::map<std::string, std::vector<std::string>> chain;  // device -> its operations, in order
  auto next_prev = [&](const Identity& who) {
    const auto& mine = chain[who.device_id];
    return mine.empty() ? std::string() : mine.back();
  };
  auto keep = [&](Op op) {
    chain[op.author_device_id].push_back(op.op_id);
    log.ops.push_back(std::move(op));
  };
  auto member = [&](const Identity& author, const Identity& who, const char* role, std::uint64_t ms,
                    const std::string& prev) {
    return signed_op(author, log.team, "team_members", who.user_id, Remote::member_row(who, "n", role), ms, 0, prev);
  };
  const char* roles[] = {"ADMIN", "EDITOR", "READER"};
  std::uint64_t at = 100;
  for (const std::size_t who : {0, 2, 4, 6, 8}) {
    keep(member(dev[0], dev[who],
                who == 0 || who < 6 ? "ADMIN"
                : who == 6          ? "EDITOR"
                                    : "READER",
                at++, next_prev(dev[0])));
  }
  const std::uint64_t ahead = 200 + 24ull * 3600'000;  // the drift limit past the honest stamps
  for (int i = 0; i < 70; ++i) {
    const Identity& author = dev[pick(dev.size())];
    const Identity& target = dev[2 * pick(5)];
    // Honest stamps rise along every chain; some are far ahead, some in the past.
    std::uint64_t ms = 150 + 6 * static_cast<std::uint64_t>(i) + pick(6);
    switch (pick(12)) {
      case 0: ms = ahead - pick(1000); break;
      case 1: ms = 100 + pick(ms - 100); break;
      default: break;
    }
    const auto counter = static_cast<std::uint16_t>(pick(3));
    std::string prev = next_prev(author);
    switch (pick(12)) {
      case 0: {  // a fork of an earlier one of the device's, or a first one again
        const auto& mine = chain[author.device_id];
        prev = mine.empty() || pick(3) == 0 ? std::string() : mine[pick(mine.size())];
        break;
      }
      case 1: prev = new_ulid_string(); break;  // held nowhere
      case 2:
        if (!log.ops.empty()) prev = log.ops[pick(log.ops.size())].op_id;
        break;  // anyone's
      default: break;
    }
    Op op;
    switch (pick(8)) {
      case 0:
      case 1: {
        Json f{{"is_deleted", 1}};
        switch (pick(6)) {
          case 0: f["heads"] = "[]"; break;
          case 1: f["heads"] = "not a list"; break;
          case 2: {
            Json some = Json::array({new_ulid_string()});
            if (!log.ops.empty()) some.push_back(log.ops[pick(log.ops.size())].op_id);
            f["heads"] = some.dump();
            break;
          }
          case 3: break;                                                            // no heads
          default: f["heads"] = Json(tips(log.ops, target.user_id)).dump(); break;  // what the author holds
        }
        op = signed_op(author, log.team, "team_members", target.user_id, f, ms, counter, prev);
        if (f.contains("heads") && f["heads"] == Json(tips(log.ops, target.user_id)).dump()) {
          log.honest_removals.insert(op.op_id);
        }
        break;
      }
      case 2:
        op = signed_op(author, log.team, "team_members", target.user_id, {{"is_deleted", 0}}, ms, counter, prev);
        break;
      case 3:
        op = signed_op(author, log.team, "team_members", target.user_id, {{"role", roles[pick(3)]}}, ms, counter, prev);
        break;
      case 4: op = member(author, target, roles[pick(3)], ms, prev); break;
      case 5:
        op = signed_op(author, log.team, "team_members", author.user_id, {{"display_name", fmt::format("n{}", i)}}, ms,
                       counter, prev);
        break;
      default:
        op = signed_op(author, log.team, "connections", fmt::format("C{}", pick(5)),
                       {{"created_at", 1}, {"host", "h"}, {"name", fmt::format("n{}", i)}}, ms, counter, prev);
        break;
    }
    switch (pick(12)) {
      case 0: op.signature[pick(op.signature.size())] ^= 1; break;  // a bad signature
      case 1: op.author_user_id = dev[2 * pick(5)].user_id; break;  // claims another author
      default: break;
    }
    keep(std::move(op));
  }
  // Written after every honest stamp above and voided by the founder's removals that follow, whose
  // heads are what the founder held of them before.
  const auto held_edit = tips(log.ops, dev[6].user_id);
  const auto held_admission = tips(log.ops, dev[4].user_id);
  keep(signed_op(dev[6], log.team, "connections", "V", {{"created_at", 1}, {"host", "h"}, {"name", "v"}}, 610, 0,
                 next_prev(dev[6])));
  keep(member(dev[4], dev[10], "EDITOR", 611, next_prev(dev[4])));
  keep(signed_op(dev[0], log.team, "team_members", dev[6].user_id,
                 {{"is_deleted", 1}, {"heads", Json(held_edit).dump()}}, 620, 0, next_prev(dev[0])));
  keep(signed_op(dev[0], log.team, "team_members", dev[4].user_id,
                 {{"is_deleted", 1}, {"heads", Json(held_admission).dump()}}, 621, 0, next_prev(dev[0])));
  return log;
}

// op id -> valid, as the connection holds them.
std::map<std::string, bool> flags_on(db::Connection& c, const std::string& team) {
  std::map<std::string, bool> out;
  for (const auto& row : c.query("SELECT op_id, valid FROM operations_log WHERE team_id = ?", team)) {
    out[row.get<std::string>(0)] = row.get<bool>(1);
  }
  return out;
}

// The flags the log makes without the operation, decided from scratch; nothing is kept.
std::map<std::string, bool> flags_without(db::Connection& c, const std::string& team, const std::string& op_id) {
  c.execute("SAVEPOINT without");
  c.execute("DELETE FROM operations_log WHERE op_id = ?", op_id);
  check_validity(c, team, 0, true);
  auto out = flags_on(c, team);
  c.execute("ROLLBACK TO without");
  c.execute("RELEASE without");
  return out;
}

bool earlier(const RoleEntry& e, const Op& op) { return e.hlc < op.hlc || (e.hlc == op.hlc && e.op_id < op.op_id); }
bool earlier(const Op& op, const RoleEntry& e) { return op.hlc < e.hlc || (op.hlc == e.hlc && op.op_id < e.op_id); }

// When the member last became an admin before the operation, as its role history shows: the
// history entry, or none when they were not an admin (nor removed while one) just before it.
std::optional<std::pair<std::string, std::string>> admin_since(const MemberRecord& member, const Op& op) {
  std::optional<std::pair<std::string, std::string>> since;
  std::optional<Role> last;
  bool was_admin = false;  // an admin, or removed while one
  for (const auto& e : member.history) {
    if (!earlier(e, op)) break;
    if (e.role == Role::Admin && last != Role::Admin) since = std::pair{e.hlc, e.op_id};
    if (e.role) was_admin = e.role == Role::Admin;
    last = e.role;
  }
  if (!was_admin) return std::nullopt;
  return since;
}

void check_seniority(const Membership& m, const std::vector<Op>& ops) {
  for (const auto& op : ops) {
    if (op.target_table != "team_members" || op.author_user_id == op.record_id || !m.accepted.contains(op.op_id)) {
      continue;
    }
    Json payload = Json::parse(op.payload_json);
    if (!payload.contains("role") && !payload.contains("is_deleted")) continue;
    auto target = m.members.find(op.record_id);
    auto author = m.members.find(op.author_user_id);
    ASSERT_NE(author, m.members.end());
    if (target == m.members.end()) continue;
    auto target_since = admin_since(target->second, op);
    if (!target_since) continue;
    auto author_since = admin_since(author->second, op);
    ASSERT_TRUE(author_since) << "op " << op.op_id << " counts from a non-admin";
    EXPECT_LT(*author_since, *target_since) << "op " << op.op_id << ": a junior admin acted on a senior one";
  }
}

// A counting removal with heads, its removed member's operations, and what the heads lead back to.
struct Removal {
  const Op* op = nullptr;
  RoleEntry entry;
  std::set<std::string> reached;
};

std::vector<Removal> counting_removals(const Membership& m, const std::vector<Op>& ops) {
  std::map<std::string, const Op*> by_id;
  for (const auto& op : ops) by_id[op.op_id] = &op;
  std::vector<Removal> out;
  for (const auto& [user, member] : m.members) {
    for (const auto& e : member.history) {
      if (e.role || !e.heads) continue;
      Removal r{by_id.at(e.op_id), e, {}};
      std::vector<std::string> walk = *e.heads;
      while (!walk.empty()) {
        auto it = by_id.find(walk.back());
        walk.pop_back();
        if (it == by_id.end() || it->second->author_user_id != user || !r.reached.insert(it->first).second) continue;
        if (!it->second->prev.empty()) walk.push_back(it->second->prev);
      }
      out.push_back(std::move(r));
    }
  }
  return out;
}

std::int64_t valid_on(Device& d, const std::string& op_id) {
  return d.scalar<std::int64_t>("SELECT valid FROM operations_log WHERE op_id = ?", op_id).value_or(-1);
}

// (b) for one removal, once its member signed more: a removal by another member still counts; a
// member's own leave still counts unless an earlier leave of theirs does in its place. For every
// removal of the member that counts then, none of theirs stamped before it counts outside what its
// heads lead back to (but the founder's first row, which the workspace starts from, and, for a
// leave, the member's other leaves).
void check_removal_holds(Device& d, const Removal& r, const Membership& after, const std::vector<Op>& ops) {
  const std::string& user = r.op->record_id;
  if (r.op->author_user_id != user) {
    EXPECT_EQ(valid_on(d, r.op->op_id), 1) << "the removal " << r.op->op_id << " still counts";
  } else if (valid_on(d, r.op->op_id) != 1) {
    const bool earlier_leave = std::any_of(ops.begin(), ops.end(), [&](const Op& op) {
      return op.author_user_id == user && op.record_id == user && op.action == "DELETE" && earlier(op, r.entry) &&
             valid_on(d, op.op_id) == 1;
    });
    EXPECT_TRUE(earlier_leave) << "the leave " << r.op->op_id << " still counts, or an earlier one of theirs";
  }
  for (const auto& c : counting_removals(after, ops)) {
    if (c.op->record_id != user) continue;
    for (const auto& op : ops) {
      if (op.author_user_id != user || c.reached.contains(op.op_id) || !earlier(op, c.entry)) continue;
      if (op.op_id == ops.front().op_id) continue;
      if (c.op->author_user_id == user && op.record_id == user && op.action == "DELETE") continue;
      EXPECT_EQ(valid_on(d, op.op_id), 0)
          << "op " << op.op_id << " of the removed member, outside the heads of " << c.op->op_id;
    }
  }
}

// What the removed member signs afterwards: edits, admissions, removals of the remover, its own
// re-admission, on its devices and a new one, with any stamp and prev.
std::vector<Op> signed_after(std::mt19937& rng, const Identity& as, const Log& log, const std::string& remover) {
  auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  Identity other = as;
  other.device_id = "DNEW";
  std::vector<Op> out;
  std::string prev;
  for (int i = 0; i < 8; ++i) {
    const Identity& who = pick(3) == 0 ? other : as;
    const std::uint64_t ms = pick(2) == 0 ? 100 + pick(500) : 200 + 24ull * 3600'000 - pick(1000);
    if (pick(2) == 0) prev = log.ops[pick(log.ops.size())].op_id;
    Json payload;
    std::string table = "connections", record = fmt::format("C{}", pick(5));
    switch (pick(4)) {
      case 0: payload = {{"notes", fmt::format("late {}", i)}}; break;
      case 1:
        table = "team_members";
        record = new_ulid_string();
        payload = Remote::member_row(as, "x", "ADMIN");
        break;
      case 2:
        table = "team_members";
        record = remover;
        payload = {{"is_deleted", 1}, {"heads", "[]"}};
        break;
      default:
        table = "team_members";
        record = as.user_id;
        payload = {{"is_deleted", 0}, {"role", "ADMIN"}};
        break;
    }
    out.push_back(signed_op(who, log.team, table, record, payload, ms, static_cast<std::uint16_t>(i), prev));
    prev = out.back().op_id;
  }
  return out;
}

std::pair<int, int> seeds() {
  std::pair<int, int> out{1, 4};
  if (const char* range = std::getenv("SC_SEEDS")) {
    std::string text = range;
    auto dash = text.find('-');
    out.first = std::stoi(text.substr(0, dash));
    out.second = dash == std::string::npos ? out.first : std::stoi(text.substr(dash + 1));
  }
  return out;
}

TEST(Hostile, PropertiesOfRandomHostileLogs) {
  const auto [first, last] = seeds();
  const auto dev = devices();
  for (int seed = first; seed <= last; ++seed) {
    SCOPED_TRACE(fmt::format("seed {}", seed));
    std::mt19937 rng(static_cast<std::uint32_t>(seed));
    const Log log = random_log(rng, dev);
    // What another operation names: as its prev, or as a removal's head.
    std::set<std::string> named;
    for (const auto& op : log.ops) {
      named.insert(op.prev);
      Json payload = Json::parse(op.payload_json);
      auto heads = payload.find("heads");
      if (heads == payload.end() || !heads->is_string()) continue;
      Json ids = Json::parse(heads->get<std::string>(), nullptr, false);
      if (!ids.is_array()) continue;
      for (const auto& id : ids) {
        if (id.is_string()) named.insert(id.get<std::string>());
      }
    }

    // Any order, any pages: the same flags and rows, and the incremental check is a full one.
    std::string want_flags, want_rows;
    Membership m;
    std::map<std::string, bool> flags;
    for (int k = 0; k < 4; ++k) {
      Device d(fmt::format("property-{}-{}", seed, k));
      auto order = log.ops;
      if (k == 1 || k == 2) std::shuffle(order.begin(), order.end(), rng);
      if (k == 3) std::reverse(order.begin(), order.end());
      for (std::size_t at = 0; at < order.size();) {
        const std::size_t n = std::min(
            order.size() - at, k == 1 ? std::size_t{1} : 1 + std::uniform_int_distribution<std::size_t>(0, 15)(rng));
        d.apply(std::vector<Op>(order.begin() + static_cast<std::ptrdiff_t>(at),
                                order.begin() + static_cast<std::ptrdiff_t>(at + n)));
        at += n;
      }
      d.on_connection([&](db::Connection& c) {
        EXPECT_TRUE(check_validity(c, log.team, 0, true).changed.empty()) << "device " << k;
      });
      std::string rows;
      for (const auto& [key, row] : team_row_map(d, log.team, Columns::Synced)) rows += key + row.text + "\n";
      const auto f = valid_flags(d, log.team);
      if (k > 0) {
        EXPECT_EQ(f, want_flags) << "device " << k;
        EXPECT_EQ(rows, want_rows) << "device " << k;
        continue;
      }
      want_flags = f;
      want_rows = rows;
      d.on_connection([&](db::Connection& c) {
        m = stored_membership(c, log.team);
        flags = flags_on(c, log.team);
        // (a) The replay settles, and an operation that does not count and that no other names
        // changes no other flag.
        EXPECT_TRUE(m.settled);
        for (const auto& op : log.ops) {
          if (flags.at(op.op_id) || named.contains(op.op_id)) continue;
          for (const auto& [id, counts] : flags_without(c, log.team, op.op_id)) {
            EXPECT_EQ(counts, flags.at(id)) << "without " << op.op_id << " (" << op.payload_json << ")";
          }
        }
        // (d) What a counting removal's heads lead back to, and counted without it, it leaves
        // counting, when the heads are all the remover held of the member.
        for (const auto& r : counting_removals(m, log.ops)) {
          if (!log.honest_removals.contains(r.op->op_id)) continue;
          const auto without = flags_without(c, log.team, r.op->op_id);
          for (const auto& id : r.reached) {
            // The remover's clock is past all it holds: heads naming later ones are not its.
            const auto held = std::find_if(log.ops.begin(), log.ops.end(), [&](const Op& o) { return o.op_id == id; });
            if (!earlier(r.entry, *held)) {
              if (without.contains(id) && without.at(id)) {
                EXPECT_TRUE(flags.at(id)) << "op " << id << " held by the removal " << r.op->op_id;
              }
            }
          }
        }
      });
      // (e) No junior admin acts on a senior one.
      check_seniority(m, log.ops);
    }

    // (b) One counting removal, and any operations its member signs afterwards.
    const auto removals = counting_removals(m, log.ops);
    if (!removals.empty()) {
      const Removal& r = removals[std::uniform_int_distribution<std::size_t>(0, removals.size() - 1)(rng)];
      const auto member =
          std::find_if(dev.begin(), dev.end(), [&](const Identity& i) { return i.user_id == r.op->record_id; });
      if (member != dev.end()) {
        auto more = log.ops;
        auto extra = signed_after(rng, *member, log, r.op->author_user_id);
        more.insert(more.end(), extra.begin(), extra.end());
        Device d(fmt::format("property-{}-after", seed));
        for (std::size_t at = 0; at < more.size(); at += 16) {
          d.apply(std::vector<Op>(more.begin() + static_cast<std::ptrdiff_t>(at),
                                  more.begin() + static_cast<std::ptrdiff_t>(std::min(more.size(), at + 16))));
        }
        Membership after;
        d.on_connection([&](db::Connection& c) { after = stored_membership(c, log.team); });
        check_removal_holds(d, r, after, more);
      }
    }
    if (HasFailure()) return;
  }
}

}  // namespace
}  // namespace sc_test
