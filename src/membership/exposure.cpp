/*
 * Finds the latest removal clock among a team's deleted members and lists the live credentials
 * that already existed then, marking those whose secret has changed since. Clocks are compared as
 * text, so the result depends on their text order being their time order. Dismissing stores that
 * latest clock as a device setting, and a report counts as dismissed only while the stored clock
 * equals the current one, so a later removal brings it back.
 */
#include "membership/exposure.hpp"

#include "core/app_error.hpp"
#include "oplog/hlc.hpp"
#include "settings/settings.hpp"

namespace spindlecrest::membership {

namespace {

std::string seen_key(const std::string& team_id) { return "teams.exposure_seen." + team_id; }

}  // namespace

void to_json(Json& j, const ExposedCredential& c) {
  j = Json::object();
  j["id"] = c.id;
  j["name"] = c.name;
  write_cred_type_field(j, c.cred_type);
  j["rotated"] = c.rotated;
}

void to_json(Json& j, const ExposureReport& r) {
  j = Json{{"removed", r.removed},
           {"since", r.since ? Json(*r.since) : Json(nullptr)},
           {"credentials", r.credentials},
           {"dismissed", r.dismissed}};
}

Task<ExposureReport> compute_exposure(db::Handle& db, std::string team_id) {
  ExposureReport report;
  auto removed = co_await db.query(
      "SELECT display_name, json_extract(field_clocks, '$.is_deleted') AS at FROM team_members"
      " WHERE team_id = ? AND is_deleted = 1 ORDER BY at",
      team_id);
  std::optional<std::string> latest;
  // A removed member without a deletion clock is passed over here, but is still named in the
  // report if another one has a clock.
  for (const auto& row : removed) {
    auto at = row.get<std::optional<std::string>>(1);
    if (at && (!latest || *at > *latest)) latest = *at;
  }
  // With no clock to compare against, the report stays empty, names included.
  if (!latest) co_return report;

  auto rows = co_await db.query(
      "SELECT id, name, cred_type, json_extract(field_clocks, '$.encrypted_secret') AS secret_at,"
      " json_extract(field_clocks, '$.created_at') AS created_at"
      " FROM credentials WHERE team_id = ? AND is_deleted = 0 AND encrypted_secret IS NOT NULL"
      " ORDER BY name COLLATE NOCASE",
      team_id);
  for (const auto& row : rows) {
    auto created = row.get<std::optional<std::string>>(4);
    // Credentials created at or after the removal are left out; one without a creation clock is
    // kept. With a removal at 20, one created at 10 is listed, and it counts as rotated if its
    // secret clock is 25 but not if it is 20.
    if (created && *created >= *latest) continue;
    ExposedCredential c;
    try {
      c.cred_type = parse_cred_type(row.get<std::string>(2));
    } catch (const AppError&) {
      // A credential of an unknown type is skipped so that the others are still reported.
      continue;
    }
    c.id = row.get<std::string>(0);
    c.name = row.get<std::string>(1);
    auto secret = row.get<std::optional<std::string>>(3);
    c.rotated = secret && *secret > *latest;
    report.credentials.push_back(std::move(c));
  }
  auto seen = co_await settings::get_app_setting(db, seen_key(team_id));
  report.dismissed = seen && *seen == *latest;
  for (const auto& row : removed) report.removed.push_back(row.get<std::string>(0));
  try {
    report.since = static_cast<std::int64_t>(oplog::parse_hlc(*latest).ms);
  } catch (const AppError&) {
  }
  co_return report;
}

Task<void> dismiss_exposure(db::Pool& pool, std::string team_id) {
  // Must pick the same clock as compute_exposure, since the two are compared for equality.
  auto latest = co_await pool.scalar<std::string>(
      "SELECT MAX(json_extract(field_clocks, '$.is_deleted')) FROM team_members WHERE team_id = ? AND is_deleted = 1",
      team_id);
  if (!latest) co_return;
  auto conn = co_await pool.acquire();
  co_await settings::set_app_setting(conn, seen_key(team_id), *latest);
}

}  // namespace spindlecrest::membership
