// Connection records written straight into a migrated file, as a peer's sync would leave them.
#pragma once

#include <optional>
#include <string>

#include "records/records_fixture.hpp"

namespace sc_test {

struct ConnectionRow {
  std::string id;
  std::string host = "h";
  std::int64_t port = 22;
  std::optional<std::string> username;
  std::optional<std::string> jump_host_id;
  std::optional<std::string> credential_id;
  std::string port_forwards = "[]";
  std::optional<std::string> team_id;  // the Personal workspace when none
  std::optional<std::string> name;     // the id when none
};

struct SshRecords : RecordsFixture {
  void add_connection(const ConnectionRow& c) {
    exec(
        "INSERT INTO connections (id, team_id, name, host, port, username, credential_id, port_forwards,"
        " created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, 1, 1)",
        c.id, c.team_id.value_or(personal), c.name.value_or(c.id), c.host, c.port, c.username, c.credential_id,
        c.port_forwards);
    if (c.jump_host_id) set_jump_host(c.id, *c.jump_host_id);
  }
  // Names a jump host after both rows exist, so chains may form loops, as synced records can.
  void set_jump_host(const std::string& id, const std::string& jump) {
    exec("UPDATE connections SET jump_host_id = ? WHERE id = ?", jump, id);
  }
  std::string add_credential(const std::string& id, std::optional<std::string> username,
                             std::string cred_type = "AGENT") {
    exec(
        "INSERT INTO credentials (id, team_id, name, cred_type, username, created_at, updated_at)"
        " VALUES (?, ?, ?, ?, ?, 1, 1)",
        id, personal, id, cred_type, username);
    return id;
  }
};

}  // namespace sc_test
