// The device's security status as the application state holds it.
#pragma once

#include <string>
#include <utility>

namespace spindlecrest {

struct IdentityStatus {
  enum class State { Unlocked, Locked, NeedsSetup, Error };
  State state = State::Locked;
  std::string message;  // Error only: the failure's display text

  static IdentityStatus unlocked() { return {State::Unlocked, {}}; }
  static IdentityStatus locked() { return {State::Locked, {}}; }
  static IdentityStatus needs_setup() { return {State::NeedsSetup, {}}; }
  static IdentityStatus error(std::string message) { return {State::Error, std::move(message)}; }
  bool is_unlocked() const { return state == State::Unlocked; }
  bool operator==(const IdentityStatus&) const = default;
};

}  // namespace spindlecrest
