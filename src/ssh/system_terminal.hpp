// A saved connection as an OpenSSH command line, shown or run in the desktop's terminal.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/runtime.hpp"
#include "db/pool.hpp"
#include "forwards/forwards.hpp"

namespace spindlecrest {

// The value when it is not empty, does not start with "-" and holds only ASCII letters, digits,
// ".", "-", "_" and `extra`; else Validation 'The {kind} "{value}" can't be passed to the system
// ssh client'.
std::string check_ssh_arg(std::string_view kind, std::string_view value, std::string_view extra);

// "[host]" when the host holds ":", else the host.
std::string bracket_host(std::string_view host);
// "port" without a bind host, else "host:port" (bracketed as needed).
std::string bind_spec(const PortForward& forward);
std::string dest_spec(const PortForward& forward);

struct SshCommand {
  std::string name;               // the target connection's name
  std::vector<std::string> args;  // what follows the program name
};
// -J for the jump hosts, -L/-R/-D for the saved forwards, -p, -l, then the host; every value
// checked so that none can be read as an option or split.
Task<SshCommand> ssh_command_args(db::Handle& db, std::string connection_id);

// "ssh" and the arguments, joined with spaces.
Task<std::string> system_ssh_command(db::Handle& db, std::string connection_id);

// Starts the first terminal program found on PATH running ssh with the connection's arguments,
// then counts one use of the connection. Ssh "Could not open a terminal: {}".
Task<void> open_in_system_terminal(db::Handle& db, std::string connection_id);

}  // namespace spindlecrest
