// Starting and stopping the node from its stored settings, with a spy on the phase changes.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "core/seams.hpp"
#include "db/db_fixture.hpp"
#include "net/node/lifecycle.hpp"
#include "net/node/node_config.hpp"
#include "net/node/status.hpp"
#include "settings/settings.hpp"
#include "vault/identity.hpp"

using namespace spindlecrest;
using namespace spindlecrest::net;

namespace {

// Starts and stops networking against a migrated database and an unlocked vault, with the settings
// stored as JSON under net.settings before a start. Each change notification appends the current
// phase to phases, so a test clears that list and then compares the whole sequence one start
// produced. The destructor stops networking while the pool, the vault and the list still exist,
// since the notifier writes to the list.
struct Node {
  sc_test::MigratedDb db{"net-lifecycle"};
  std::shared_ptr<Vault> vault = new_vault();
  NetState state;
  std::vector<std::string> phases;
  Node() {
    state.pool = db.pool;
    state.vault = vault;
    state.loopback_only = true;
    state.spawn_sync_loop = false;
    // The phase is read when the notification arrives. The lambda keeps this, so a Node must stay
    // where it was built.
    state.notify_change = [this](bool) { phases.emplace_back(phase_text(state.status.lock()->phase)); };
    Identity me = generate_identity("userA", "deviceA");
    vault->unlock_vault(identity_from_secret(me.user_id, me.device_id, me.secret()));
  }
  ~Node() { block_on(stop_networking(state)); }
  void store(const std::string& json) { block_on(settings::set_app_setting(db.db(), "net.settings", json)); }
  void start() { block_on(start_networking(state)); }
  NetStatusText status() { return *state.status.lock(); }
};

TEST(NetLifecycle, StartsFromTheSettingsAndFallsBackToAnotherPort) {
  Node n;
  n.start();
  EXPECT_EQ(n.phases, (std::vector<std::string>{"off"})) << "disabled by default";

  boost::asio::io_context io;
  // Port 0 lets the system pick a free port. The socket stays open to the end of the test, so the
  // node can't bind the same port on loopback.
  boost::asio::ip::udp::socket held(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  auto port = held.local_endpoint().port();
  n.store(R"({"enabled":true,"port":)" + std::to_string(port) + "}");
  n.phases.clear();
  n.start();
  // Falling back to another port isn't a phase of its own; it shows only in the warning.
  EXPECT_EQ(n.phases, (std::vector<std::string>{"starting", "online"}));
  auto s = n.status();
  ASSERT_TRUE(s.warning);
  EXPECT_EQ(*s.warning, "UDP port " + std::to_string(port) +
                            " is in use, so another port was picked. Devices that added this one by hand need its new "
                            "address.");
  auto status = block_on(network_status(n.state));
  EXPECT_NE(status["port"], port);
  EXPECT_EQ(status["nodeId"], derive_node_key(*n.vault->vault_identity()).public_key().hex());

  // Disabled while online: straight to off.
  n.store(R"({"enabled":false})");
  n.phases.clear();
  n.start();
  EXPECT_EQ(n.phases, (std::vector<std::string>{"off"}));
  EXPECT_FALSE(n.state.running);
}

TEST(NetLifecycle, FailuresAndALockedVault) {
  Node n;
  n.store(R"({"enabled":true,"port":0,"relay":"custom","relayUrl":"not a url"})");
  n.start();
  EXPECT_EQ(n.status().phase, NetPhase::Error);
  EXPECT_EQ(n.status().error, "Invalid relay URL");
  EXPECT_FALSE(n.state.running);

  n.store(R"({"enabled":true,"port":0})");
  n.vault = new_vault();
  // The state holds its own pointer to the vault, so both must be replaced. Otherwise the unlock
  // further down would reach a vault the node doesn't use.
  n.state.vault = n.vault;
  n.phases.clear();
  n.start();
  EXPECT_EQ(n.phases, (std::vector<std::string>{"off"}));
  // The earlier start left "Invalid relay URL" here, so going to off must also clear the old
  // error.
  EXPECT_FALSE(n.status().error) << "a locked vault is not an error";

  // Every start that got going prunes stale peers.
  Identity me = generate_identity("userA", "deviceA");
  n.vault->unlock_vault(identity_from_secret(me.user_id, me.device_id, me.secret()));
  // Created at time 1 and with no sign of contact since, this peer counts as stale.
  block_on(n.db.db().execute("INSERT INTO peers (node_id, created_at) VALUES ('never-seen', 1)"));
  n.start();
  EXPECT_EQ(n.status().phase, NetPhase::Online);
  EXPECT_EQ(*block_on(n.db.db().scalar<std::int64_t>("SELECT COUNT(*) FROM peers")), 0);
}

TEST(NetLifecycle, ABindFailureOnPortZeroIsNotRetried) {
  Node n;
  int binds = 0;
  // Throwing from the hook makes each bind attempt fail, and the counter shows how many were made.
  seams::Hook refuse(seams::node_bind, [&] {
    ++binds;
    throw AppError::net("could not bind UDP: refused");
  });
  n.store(R"({"enabled":true,"port":0})");
  n.start();
  // Port 0 already asks for any free port, so a second attempt would only repeat the first.
  EXPECT_EQ(binds, 1);
  EXPECT_EQ(n.status().phase, NetPhase::Error);
  EXPECT_EQ(n.status().error, "could not bind UDP: refused");

  // A nonzero port is retried once on port 0, and that failure is the error.
  binds = 0;
  n.store(R"({"enabled":true,"port":47474})");
  n.start();
  EXPECT_EQ(binds, 2);
  EXPECT_EQ(n.status().error, "could not bind UDP: refused");
  EXPECT_FALSE(n.state.running);
}

}  // namespace
