// Properties of the access rules over random hostile logs: a founder and four users with two
// devices each, plus a stranger, sign honest edits, removals, re-admissions, role changes, leaves,
// and hostile operations (bad signatures, forged authors, removals by anyone with any mark, stamps
// far ahead and in the past). For each seed:
//  - the replay settles, and deleting an operation that does not count leaves every other flag as
//    it was;
//  - no junior admin's operation changes a senior admin's role or membership;
//  - devices fed the operations in different orders and pages hold the same flags and the same
//    rows, deleted ones included (records made of void operations only among them: a user's
//    edit and an admin's admission that the founder's removals void, counted on the way by a
//    device fed the log in its order and never by one fed it reversed), and a check from scratch
//    changes nothing on any of them.
// SC_SEEDS=first-last picks the seeds (a few by default).
#include <random>

#include "support/devices.hpp"
#include "support/hostile.hpp"

namespace sc_test {
namespace {

struct Log {
  std::string team;
  std::vector<Op> ops;
};

Op signed_op(const Identity& who, const std::string& team, const std::string& table, const std::string& record,
             const Json& payload, std::uint64_t ms, std::uint16_t counter) {
  auto del = payload.find("is_deleted");
  const char* action = del != payload.end() && *del == 1 ? "DELETE" : "UPDATE";
  return hostile::raw_op(who, team, table, record, action, payload.dump(), ms, counter);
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

Log random_log(std::mt19937& rng, const std::vector<Identity>& dev) {
  auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  Log log;
  log.team = new_team_id(dev[0].signing_key.span());
  auto member = [&](const Identity& author, const Identity& who, const char* role, std::uint64_t ms) {
    return signed_op(author, log.team, "team_members", who.user_id, Remote::member_row(who, "n", role), ms, 0);
  };
  const char* roles[] = {"ADMIN", "EDITOR", "READER"};
  log.ops = {member(dev[0], dev[0], "ADMIN", 100), member(dev[0], dev[2], "ADMIN", 101),
             member(dev[0], dev[4], "ADMIN", 102), member(dev[0], dev[6], "EDITOR", 103),
             member(dev[0], dev[8], "READER", 104)};
  const std::uint64_t ahead = 200 + 24ull * 3600'000;  // the drift limit past the honest stamps
  for (int i = 0; i < 70; ++i) {
    const Identity& author = dev[pick(dev.size())];
    const Identity& target = dev[2 * pick(5)];
    std::uint64_t ms = pick(10) == 0 ? ahead - pick(1000) : 150 + pick(450);
    const auto counter = static_cast<std::uint16_t>(pick(3));
    Op op;
    switch (pick(8)) {
      case 0:
      case 1: {
        Json f{{"is_deleted", 1}};
        switch (pick(5)) {
          case 0: f["seen_through"] = ""; break;
          case 1: f["seen_through"] = "zzzz"; break;
          case 2: f["seen_through"] = format_hlc({ms - pick(100), 0, target.device_id}); break;
          case 3: f["seen_through"] = "not an hlc"; break;
          default: break;
        }
        op = signed_op(author, log.team, "team_members", target.user_id, f, ms, counter);
        break;
      }
      case 2: op = signed_op(author, log.team, "team_members", target.user_id, {{"is_deleted", 0}}, ms, counter); break;
      case 3:
        op = signed_op(author, log.team, "team_members", target.user_id, {{"role", roles[pick(3)]}}, ms, counter);
        break;
      case 4: op = member(author, target, roles[pick(3)], ms); break;
      case 5:
        op = signed_op(author, log.team, "team_members", author.user_id, {{"display_name", fmt::format("n{}", i)}}, ms,
                       counter);
        break;
      default:
        op = signed_op(author, log.team, "connections", fmt::format("C{}", pick(5)),
                       {{"created_at", 1}, {"host", "h"}, {"name", fmt::format("n{}", i)}}, ms, counter);
        break;
    }
    switch (pick(12)) {
      case 0: op.signature[pick(op.signature.size())] ^= 1; break;  // a bad signature
      case 1: op.author_user_id = dev[2 * pick(5)].user_id; break;  // claims another author
      default: break;
    }
    log.ops.push_back(std::move(op));
  }
  // Written after every honest stamp above and voided by the founder's removals that follow.
  log.ops.push_back(
      signed_op(dev[6], log.team, "connections", "V", {{"created_at", 1}, {"host", "h"}, {"name", "v"}}, 610, 0));
  log.ops.push_back(member(dev[4], dev[10], "EDITOR", 611));
  for (const auto& [who, ms] : {std::pair{&dev[6], 620ull}, std::pair{&dev[4], 621ull}}) {
    log.ops.push_back(signed_op(dev[0], log.team, "team_members", who->user_id,
                                {{"is_deleted", 1}, {"seen_through", format_hlc({605, 0, who->device_id})}}, ms, 0));
  }
  return log;
}

std::vector<Op> member_ops(const std::vector<Op>& ops) {
  std::vector<Op> out;
  for (const auto& op : ops) {
    if (op.target_table == "team_members") out.push_back(op);
  }
  return out;
}

// op id -> whether it counts, from the replay alone.
std::map<std::string, bool> flags_of(const std::string& team, const std::vector<Op>& ops) {
  Membership m = replay_membership(team, member_ops(ops));
  std::map<std::string, bool> out;
  for (const auto& op : ops) out[op.op_id] = op_counts(m, op);
  return out;
}

bool earlier(const RoleEntry& e, const Op& op) { return e.hlc < op.hlc || (e.hlc == op.hlc && e.op_id < op.op_id); }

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

void check_seniority(const std::string& team, const std::vector<Op>& ops) {
  Membership m = replay_membership(team, member_ops(ops));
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

    // The replay settles, and deleting an operation that does not count changes no other flag.
    EXPECT_TRUE(replay_membership(log.team, member_ops(log.ops)).settled);
    const auto flags = flags_of(log.team, log.ops);
    for (std::size_t i = 0; i < log.ops.size(); ++i) {
      if (flags.at(log.ops[i].op_id)) continue;
      auto fewer = log.ops;
      fewer.erase(fewer.begin() + static_cast<std::ptrdiff_t>(i));
      auto without = flags_of(log.team, fewer);
      for (const auto& [id, counts] : without) {
        EXPECT_EQ(counts, flags.at(id)) << "without " << log.ops[i].op_id << " (" << log.ops[i].payload_json << ")";
      }
    }
    check_seniority(log.team, log.ops);

    // Any order, any pages: the same flags and rows, and the incremental check is a full one.
    std::string want_flags, want_rows;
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
      if (k == 0) {
        want_flags = f;
        want_rows = rows;
        std::string replayed;
        for (const auto& [id, counts] : flags) replayed += id + "=" + (counts ? "1" : "0") + "\n";
        EXPECT_EQ(f, replayed) << "the device decides as the replay does";
      } else {
        EXPECT_EQ(f, want_flags) << "device " << k;
        EXPECT_EQ(rows, want_rows) << "device " << k;
      }
    }
    if (HasFailure()) return;
  }
}

}  // namespace
}  // namespace sc_test
