/*
 * Fills one Dispatcher by passing it to each subsystem's register function in turn. The dispatcher
 * is all that these calls share. A function that is declared and defined but not called here
 * compiles, yet its commands stay unregistered.
 */
#include "commands/registry.hpp"

#include "commands/dispatcher.hpp"

namespace spindlecrest {

void register_commands(Dispatcher& d) {
  register_log_commands(d);
  register_settings_commands(d);
  register_eula_commands(d);
  register_smart_view_commands(d);
  register_security_commands(d);
  register_credential_commands(d);
  register_connection_commands(d);
  register_tag_commands(d);
  register_team_commands(d);
  register_ssh_commands(d);
  register_sftp_commands(d);
  register_update_commands(d);
  register_session_commands(d);
  register_forward_commands(d);
  register_import_commands(d);
  register_peer_commands(d);
  register_pairing_commands(d);
  register_net_commands(d);
  register_join_commands(d);
}

}  // namespace spindlecrest
