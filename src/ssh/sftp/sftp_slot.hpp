// A session's SFTP slot: empty until the first SFTP use, emptied by the session's teardown.
#pragma once

#include <memory>

#include "core/locks.hpp"

namespace spindlecrest::ssh::sftp {

class SftpClient;

struct SftpSlot {
  AsyncMutex lock{"sftp lock"};
  // Only touched while `lock` is held.
  std::shared_ptr<SftpClient> client;
};

}  // namespace spindlecrest::ssh::sftp
