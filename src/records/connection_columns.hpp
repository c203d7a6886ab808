// Where a statement of the connection columns has each one, found by name once per statement.
#pragma once

#include <cstddef>

namespace spindlecrest {

// `source.column(name)` gives the position of a named column (a db::Row, or a raw statement of
// the list); a column the statement lacks is the source's error.
struct ConnectionColumns {
  template <class Source>
  explicit ConnectionColumns(const Source& s)
      : id(s.column("id")),
        team_id(s.column("team_id")),
        name(s.column("name")),
        host(s.column("host")),
        port(s.column("port")),
        username(s.column("username")),
        credential_id(s.column("credential_id")),
        jump_host_id(s.column("jump_host_id")),
        notes(s.column("notes")),
        port_forwards(s.column("port_forwards")),
        created_at(s.column("created_at")),
        updated_at(s.column("updated_at")),
        is_favorite(s.column("is_favorite")),
        last_connected_at(s.column("last_connected_at")),
        connect_count(s.column("connect_count")),
        os_id(s.column("os_id")),
        os_name(s.column("os_name")),
        os_override(s.column("os_override")) {}
  std::size_t id, team_id, name, host, port, username, credential_id, jump_host_id, notes, port_forwards, created_at,
      updated_at, is_favorite, last_connected_at, connect_count, os_id, os_name, os_override;
};

}  // namespace spindlecrest
