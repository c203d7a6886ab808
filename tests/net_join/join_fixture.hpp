// A device running peer networking with the commands registered, and joiners made up by hand.
#pragma once

#include <gtest/gtest.h>

#include "commands/registry.hpp"
#include "core/hex.hpp"
#include "core/time.hpp"
#include "core/ulid.hpp"
#include "membership/invites.hpp"
#include "net/cert/cert.hpp"
#include "support/dispatch.hpp"
#include "support/null_shell.hpp"
#include "support/pairing_host.hpp"

namespace sc_test {

// Lets a test drive a device through its commands by name, whether it invites or joins. The ok and
// refused helpers check the outcome with EXPECT, so a wrong outcome is recorded and the helper
// still returns. With new_user and cert_of a test gets a remote user's verified certificate
// without running a second device.
inline const std::string kSecret = "00112233445566778899aabbccddeeff";
inline const std::string kUsed = "This invite was already used. Ask for a new one.";
inline const std::string kInvalid = "This invite isn't valid. Ask for a new one.";

struct Device {
  Host host;
  NullShell shell;
  // Members are built in declaration order, so host and shell must stay above the dispatcher that
  // is built from them.
  Dispatcher commands{host.state, shell};
  Device() { register_commands(commands); }

  Json ok(const std::string& name, Json args) {
    auto a = call(commands, name, std::move(args));
    EXPECT_TRUE(a.ok) << name << ": " << a.text;
    return a.ok ? Json::parse(a.text) : Json();
  }
  std::string refused(const std::string& name, Json args) {
    auto a = call(commands, name, std::move(args));
    EXPECT_FALSE(a.ok) << name << ": " << a.text;
    return a.text;
  }
  std::string team(const std::string& name = "Ops") {
    return ok("create_team", {{"name", name}, {"description", ""}})["teamId"];
  }
};

inline net::VerifiedCert cert_of(const Identity& id, const std::string& name = "Joiner") {
  net::VerifiedCert v;
  v.cert.user_id = id.user_id;
  v.cert.device_id = id.device_id;
  v.cert.display_name = name;
  v.cert.node_id = std::string(64, 'a');
  v.cert.signing_key = to_hex(id.signing_key.span());
  v.cert.encryption_key = to_hex(id.encryption_key.span());
  // The signing key is held twice, as hex in the cert and as raw bytes here, and both must come
  // from the same identity.
  std::copy(id.signing_key.bytes.begin(), id.signing_key.bytes.end(), v.signing_key.begin());
  return v;
}

inline Identity new_user() { return generate_identity(new_ulid_string(), new_ulid_string()); }

}  // namespace sc_test
