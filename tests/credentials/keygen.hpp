// ssh-keygen runs with an argument vector, into a folder of the test's.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

extern char** environ;

namespace sc_test {

namespace fs = std::filesystem;

// Runs a program with `args`, its standard output into `out` (when given); returns the exit status.
inline int run(const std::vector<std::string>& args, const fs::path& out = "/dev/null") {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("could not start " + args[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// ssh-keygen with `args`; throws when it fails. Returns its standard output.
inline std::string keygen(const TempDir& dir, std::vector<std::string> args) {
  args.insert(args.begin(), "ssh-keygen");
  const auto out = dir / "keygen.out";
  if (run(args, out) != 0) {
    std::string cmd;
    for (const auto& a : args) cmd += a + " ";
    throw std::runtime_error("ssh-keygen failed: " + cmd);
  }
  return read_text(out);
}

// A new key at dir/name: `extra` goes to ssh-keygen after -t/-N/-C/-f.
inline std::string make_key(const TempDir& dir, const std::string& name, const std::string& type,
                            const std::string& passphrase, const std::string& comment,
                            std::vector<std::string> extra = {}) {
  std::vector<std::string> args{"-q", "-t", type, "-N", passphrase, "-C", comment, "-f", (dir / name).string()};
  args.insert(args.end(), extra.begin(), extra.end());
  keygen(dir, args);
  return read_text(dir / name);
}

}  // namespace sc_test
