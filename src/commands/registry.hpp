/*
 * Declares the single entry point that fills a Dispatcher with commands, along with the
 * per-subsystem functions it calls. Each of them takes the same dispatcher by reference and adds
 * its own handlers to it. A new subsystem needs a declaration here, a definition in its own source
 * file and a call in register_commands.
 */
#pragma once

namespace spindlecrest {

// A forward declaration is enough because the functions take only references, which spares users
// of this header the full dispatcher header.
class Dispatcher;

// Registers every command of the program. Each subsystem adds its register_*_commands here.
void register_commands(Dispatcher& dispatcher);

void register_log_commands(Dispatcher& dispatcher);
void register_settings_commands(Dispatcher& dispatcher);
void register_eula_commands(Dispatcher& dispatcher);
void register_smart_view_commands(Dispatcher& dispatcher);
void register_security_commands(Dispatcher& dispatcher);
void register_credential_commands(Dispatcher& dispatcher);
void register_connection_commands(Dispatcher& dispatcher);
void register_tag_commands(Dispatcher& dispatcher);
void register_team_commands(Dispatcher& dispatcher);
void register_session_commands(Dispatcher& dispatcher);
void register_forward_commands(Dispatcher& dispatcher);
void register_ssh_commands(Dispatcher& dispatcher);
void register_sftp_commands(Dispatcher& dispatcher);
void register_update_commands(Dispatcher& dispatcher);
void register_import_commands(Dispatcher& dispatcher);
void register_peer_commands(Dispatcher& dispatcher);
void register_pairing_commands(Dispatcher& dispatcher);
void register_net_commands(Dispatcher& dispatcher);
void register_join_commands(Dispatcher& dispatcher);

}  // namespace spindlecrest
