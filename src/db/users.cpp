/*
 * Looks up one user by id and builds the record by column position, so the SELECT list must stay
 * in the field order of User.
 */
#include "db/users.hpp"

namespace spindlecrest::db {

Task<User> get_user(Handle& db, std::string user_id) {
  auto row = co_await db.query_opt(
      "SELECT user_id, display_name, ed25519_pubkey, x25519_pubkey FROM users WHERE user_id = ?", user_id);
  if (!row) throw AppError::not_found("user");
  co_return User{row->get<std::string>(0), row->get<std::string>(1), row->get<Blob>(2), row->get<Blob>(3)};
}

}  // namespace spindlecrest::db
