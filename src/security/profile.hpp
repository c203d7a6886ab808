// The profile: the identity as the user sees it, and renaming the user.
#pragma once

#include <string>

#include "core/json.hpp"
#include "core/runtime.hpp"

namespace spindlecrest {

struct AppState;
namespace db {
class Handle;
}

struct Profile {
  std::string user_id;
  std::string device_id;
  std::string display_name;
  std::string fingerprint;
  std::string signing_key;     // 64 lower-case hex digits
  std::string encryption_key;  // 64 lower-case hex digits
  std::string storage;
};

Json profile_json(const Profile& profile);

// Works while the vault is locked. NotFound "identity" / "user".
Task<Profile> load_profile(db::Handle& db);
Task<Json> build_profile(db::Handle& db);

Task<Json> get_profile(AppState& state);
Task<Json> update_profile(AppState& state, std::string display_name);

}  // namespace spindlecrest
