// The running transfers: id to cancel flag, under "transfers lock".
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>

#include "core/locks.hpp"

namespace spindlecrest::ssh::sftp {

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

struct TransferRegistry {
  Guarded<std::map<std::string, CancelFlag>> entries{"transfers lock"};
};

}  // namespace spindlecrest::ssh::sftp
