// Users known to this device: public keys only.
#pragma once

#include <string>

#include "core/runtime.hpp"
#include "db/pool.hpp"

namespace spindlecrest::db {

struct User {
  std::string user_id;
  std::string display_name;
  Blob ed25519_pubkey;  // 32 bytes
  Blob x25519_pubkey;   // 32 bytes
};

// NotFound "user" when the device does not know the user.
Task<User> get_user(Handle& db, std::string user_id);

}  // namespace spindlecrest::db
