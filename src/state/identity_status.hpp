// The device's security status as the application state holds it.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace spindlecrest {

struct IdentityStatus {
  enum class State { Unlocked, Locked, NeedsSetup, KeyKept, Error };
  State state = State::Locked;
  std::string message;  // Error only: the failure's display text
  // Unlocked: the identity was taken up again in a new library.
  bool recovered = false;
  // KeyKept, a key whose owner is not known: the key file and the name it takes beside a new
  // identity, or the keychain's identity entries.
  std::string key_file;
  std::string keep_as;
  std::vector<std::string> keychain_entries;

  static IdentityStatus unlocked() { return {State::Unlocked, {}}; }
  static IdentityStatus recovered_identity() { return {State::Unlocked, {}, true}; }
  static IdentityStatus locked() { return {State::Locked, {}}; }
  static IdentityStatus needs_setup() { return {State::NeedsSetup, {}}; }
  static IdentityStatus error(std::string message) { return {State::Error, std::move(message)}; }
  static IdentityStatus kept_file(std::string file, std::string keep_as) {
    return {State::KeyKept, {}, false, std::move(file), std::move(keep_as), {}};
  }
  static IdentityStatus kept_in_keychain(std::vector<std::string> entries) {
    return {State::KeyKept, {}, false, {}, {}, std::move(entries)};
  }
  bool is_unlocked() const { return state == State::Unlocked; }
  bool operator==(const IdentityStatus&) const = default;
};

}  // namespace spindlecrest
