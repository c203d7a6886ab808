// A device whose library is gone takes its identity up again from the key file; the user's other
// device brings its Personal workspace back over loopback QUIC, and a teammate's device gets
// nothing of either device's Personal workspace.
#include <gtest/gtest.h>

#include "commands/registry.hpp"
#include "core/time.hpp"
#include "core/ulid.hpp"
#include "credentials/credential_store.hpp"
#include "net/connect/connect.hpp"
#include "net/pairing/code.hpp"
#include "net/pairing/pair_device.hpp"
#include "net/protocol/protocol.hpp"
#include "net_pairing/host_records.hpp"
#include "oplog/op.hpp"
#include "support/dispatch.hpp"
#include "support/hostile.hpp"
#include "support/null_shell.hpp"

using namespace spindlecrest;
using namespace sc_test;

namespace {

std::string revealed(Host& h, const std::string& credential) {
  try {
    auto secret = block_on(load_credential_secret(h.pool(), *h.state.vault, credential));
    return secret.password ? secret.password->str() : "<none>";
  } catch (const AppError& e) {
    return e.display();
  }
}

// The live connections of the workspace, by name.
std::vector<std::string> names(Host& h, const std::string& team) {
  std::vector<std::string> out;
  for (const auto& row : block_on(
           h.pool().query("SELECT name FROM connections WHERE team_id = ? AND is_deleted = 0 ORDER BY name", team)))
    out.push_back(row.get<std::string>(0));
  return out;
}

std::int64_t ops_of(Host& h, const std::string& team) {
  return h.count("SELECT COUNT(*) FROM operations_log WHERE team_id = ?", team);
}

// A Host with the commands, for what a user does through the page.
struct WithCommands {
  Host& host;
  NullShell shell;
  Dispatcher commands{host.state, shell};
  explicit WithCommands(Host& h) : host(h) { register_commands(commands); }
  Json ok(const std::string& name, Json args) {
    auto a = call(commands, name, std::move(args));
    EXPECT_TRUE(a.ok) << name << ": " << a.text;
    return a.ok ? Json::parse(a.text) : Json();
  }
};

std::int64_t member_rows(Host& h, const std::string& team, const std::string& user) {
  return h
      .scalar<std::int64_t>("SELECT COUNT(*) FROM team_members WHERE team_id = ? AND user_id = ? AND is_deleted = 0",
                            team, user)
      .value_or(-1);
}

std::string error_text(const net::Response& r) {
  auto* e = std::get_if<net::response::Error>(&r);
  return e ? std::string(net::error_code_name(e->code)) + ": " + e->message : "no error";
}

}  // namespace

TEST(TakeUp, ThePersonalWorkspaceComesBackFromTheUsersOtherDeviceAndEditsFlowBothWays) {
  Host b;
  std::string key_file, user, personal, credential;
  {
    Host a(KeyStorage::Password);
    add_connection(a, "a1");
    credential = add_credential(a, "s3cret");
    add_connection(a, "a2", credential);
    const auto code = block_on(net::show_pairing_code(a.state.net))["code"].get<std::string>();
    b.knows(a);
    block_on(net::pair_device(b.state, a.node_id(), code, false, std::nullopt));
    sync(b, a);
    ASSERT_EQ(names(b, a.personal()), (std::vector<std::string>{"a1", "a2"}));
    user = a.user();
    personal = a.personal();
    key_file = a.dir.read(kIdentityKeyFile);
  }  // the device's folder goes, library and all; its key file was kept

  Host a(Host::KeptKey{key_file, kMasterPassword});
  ASSERT_EQ(a.user(), user);
  ASSERT_TRUE(security_status(a.state).is_unlocked());
  EXPECT_EQ(a.personal(), personal) << "the new library's Personal workspace is the one the key file names";
  EXPECT_EQ(a.dir.read(kIdentityKeyFile), key_file) << "the key file is kept as it was";

  sync(a, b);
  EXPECT_EQ(names(a, personal), (std::vector<std::string>{"a1", "a2"}));
  EXPECT_EQ(revealed(a, credential), "s3cret");

  // Edits go both ways afterwards, secrets sealed on either side included.
  const auto from_a = add_credential(a, "from-a");
  add_connection(a, "by a", from_a);
  add_connection(b, "by b");
  sync(a, b);
  add_connection(a, "later by a");
  sync(b, a);
  const std::vector<std::string> all{"a1", "a2", "by a", "by b", "later by a"};
  EXPECT_EQ(names(a, personal), all);
  EXPECT_EQ(names(b, personal), all);
  EXPECT_EQ(revealed(b, from_a), "from-a") << "the taken-up device's key reached the other one";
  EXPECT_EQ(revealed(a, credential), "s3cret");
  EXPECT_EQ(ops_of(a, personal), ops_of(b, personal));
  EXPECT_EQ(a.count("SELECT COUNT(*) FROM teams WHERE is_personal = 1"), 1);
  EXPECT_EQ(b.count("SELECT COUNT(*) FROM teams WHERE is_personal = 1"), 1);
  EXPECT_EQ(a.count("SELECT COUNT(*) FROM operations_log WHERE valid = 0"), 0);
  EXPECT_EQ(b.count("SELECT COUNT(*) FROM operations_log WHERE valid = 0"), 0);
}

// A teammate's device, honest or not, meets the user's Personal workspace nowhere: not in the
// welcome, not in a page, not through a push, and not in what it offers the user's devices.
TEST(TakeUp, ATeammatesDeviceGetsNothingOfEitherPersonalWorkspace) {
  Host b;
  std::string key_file, personal;
  {
    Host a;
    block_on(set_master_password(a.state, std::nullopt, SecretString(kMasterPassword)));
    add_connection(a, "private");
    const auto code = block_on(net::show_pairing_code(a.state.net))["code"].get<std::string>();
    b.knows(a);
    block_on(net::pair_device(b.state, a.node_id(), code, false, std::nullopt));
    sync(b, a);
    personal = a.personal();
    key_file = a.dir.read(kIdentityKeyFile);
  }
  Host a(Host::KeptKey{key_file, kMasterPassword});
  sync(a, b);
  ASSERT_EQ(names(a, personal), std::vector<std::string>{"private"});

  // The teammate joins a team of b's; a has the team from b.
  Host t;
  WithCommands on_b(b), on_t(t);
  const std::string team = on_b.ok("create_team", {{"name", "Ops"}, {"description", ""}})["teamId"];
  const std::string token = on_b.ok("create_invite", {{"teamId", team}, {"role", "ADMIN"}, {"hours", 1}})["token"];
  on_t.ok("join_team", {{"token", token}});
  sync(a, b);
  for (Host* device : {&a, &b})
    ASSERT_EQ(member_rows(*device, team, t.user()), 1) << "the teammate is known to both devices";

  // The teammate makes up rows that would have the user's devices offer and push the Personal
  // workspace to it: its own copy of the team row, a member row and a key for the user.
  const Identity me = *a.state.vault->vault_identity();
  block_on(t.pool().execute(
      "INSERT INTO teams (team_id, name, is_personal, key_version, created_at, updated_at) VALUES (?, 'Personal', 1, "
      "7, 1, 1)",
      personal));
  block_on(t.pool().execute(
      "INSERT INTO team_members (team_id, user_id, display_name, role, ed25519_pubkey, x25519_pubkey, created_at,"
      " updated_at) VALUES (?, ?, 'Me', 'ADMIN', ?, ?, 1, 1)",
      personal, me.user_id, db::Blob(me.signing_key.bytes.begin(), me.signing_key.bytes.end()),
      db::Blob(me.encryption_key.bytes.begin(), me.encryption_key.bytes.end())));
  block_on(t.pool().execute(
      "INSERT INTO team_keys (team_id, key_version, recipient_user_id, wrapped_key, created_by, created_at)"
      " VALUES (?, 7, ?, x'00', ?, 1)",
      personal, me.user_id, me.user_id));

  const auto forged = hostile::raw_op(*t.state.vault->vault_identity(), personal, "connections", new_ulid_string(),
                                      "INSERT", R"({"name":"planted","host":"x","created_at":1})", now_ms());
  for (Host* device : {&a, &b}) {
    t.knows(*device);
    auto node = t.node();
    auto peer = block_on(net::connect_peer(*node.endpoint, *node.handler, device->node_id()));
    EXPECT_EQ(peer.shared_teams, std::vector<std::string>{team}) << "the welcome names the team alone";
    auto asked = block_on(net::send_request(peer.connection, net::request::SyncLog{personal, 0, 500}));
    auto made_up = block_on(net::send_request(peer.connection, net::request::SyncLog{new_ulid_string(), 0, 500}));
    EXPECT_EQ(error_text(asked), "forbidden: Not a member of this workspace");
    EXPECT_EQ(error_text(asked), error_text(made_up)) << "the same answer as for a workspace nobody has";
    auto pushed = block_on(net::send_request(
        peer.connection, net::request::SyncPush{personal, {oplog::op_to_wire(forged)}, std::nullopt}));
    EXPECT_EQ(error_text(pushed), "forbidden: Not a member of this workspace");
    peer.connection.close(0, "done");

    sync(t, *device);
    sync(*device, t);
    EXPECT_EQ(names(*device, personal), std::vector<std::string>{"private"});
    EXPECT_EQ(device->count("SELECT COUNT(*) FROM operations_log WHERE team_id <> ?", team), ops_of(*device, personal))
        << "nothing of the teammate's made-up workspace came";
  }
  EXPECT_EQ(*t.scalar<std::int64_t>("SELECT COUNT(*) FROM operations_log WHERE team_id = ? AND author_user_id = ?",
                                    personal, a.user()),
            0)
      << "none of the user's Personal operations reached the teammate";
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM connections WHERE team_id = ?", personal), 0);
  EXPECT_EQ(names(t, team), names(b, team)) << "the team itself syncs";
}
