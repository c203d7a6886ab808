/*
 * Finds the current user's home folder and name, with the password database as the source behind
 * the HOME variable.
 */
#include "import/home.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace spindlecrest {

namespace {

struct Account {
  std::optional<std::string> name;
  std::optional<std::string> home;
};

Account passwd_account() {
  const long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf may return -1 for no fixed limit, so a default size is used then.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return {};
  // The fields of `pw` point into `buffer`, so they are copied before it is freed.
  Account a;
  if (found->pw_name != nullptr && found->pw_name[0] != '\0') a.name = found->pw_name;
  if (found->pw_dir != nullptr && found->pw_dir[0] != '\0') a.home = found->pw_dir;
  return a;
}

}  // namespace

std::optional<std::string> home_dir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') return std::string(home);
  return passwd_account().home;
}

std::optional<std::string> local_user_name() { return passwd_account().name; }

}  // namespace spindlecrest
