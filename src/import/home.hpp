// The local account: home folder and user name.
#pragma once

#include <optional>
#include <string>

namespace spindlecrest {

// $HOME, else the password database; none when neither tells.
std::optional<std::string> home_dir();
// The password database's name of the current user.
std::optional<std::string> local_user_name();

}  // namespace spindlecrest
