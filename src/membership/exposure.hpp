// The exposure report: which members left a team and which of its stored secrets they could know
// (those older than the latest departure), worked out from member rows and field clocks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/runtime.hpp"
#include "credentials/credential.hpp"
#include "db/pool.hpp"

namespace spindlecrest::membership {

struct ExposedCredential {
  std::string id;
  std::string name;
  CredType cred_type = CredType::Password;
  bool rotated = false;  // the secret changed after the latest removal
};

struct ExposureReport {
  std::vector<std::string> removed;   // display names, by removal clock
  std::optional<std::int64_t> since;  // ms of the latest removal clock
  std::vector<ExposedCredential> credentials;
  bool dismissed = false;
};

// {id, name, credType, rotated}
void to_json(Json& j, const ExposedCredential& c);
// {removed, since, credentials, dismissed}
void to_json(Json& j, const ExposureReport& r);

Task<ExposureReport> compute_exposure(db::Handle& db, std::string team_id);
// Marks the latest removal as handled on this device; nothing when there is none.
Task<void> dismiss_exposure(db::Pool& pool, std::string team_id);

}  // namespace spindlecrest::membership
