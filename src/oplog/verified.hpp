// Signature checks of the access rules, remembered: a re-check of a workspace after a membership
// change verifies again only operations this process has not yet found good under that key.
#pragma once

#include <span>

#include "oplog/op.hpp"

namespace spindlecrest::oplog {

// verify_op, with each good (key, signature, signed bytes) kept by its SHA-256. The memory is
// bounded: past its limit it starts empty again. Safe from several threads.
bool verify_op_once(const Op& op, std::span<const std::uint8_t> public_key);

}  // namespace spindlecrest::oplog
