// The node's settings record, its key and the endpoint built from them.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "core/hex.hpp"
#include "db/db_fixture.hpp"
#include "net/node/node_config.hpp"
#include "settings/settings.hpp"

using namespace spindlecrest;
using namespace spindlecrest::net;

namespace {

// Checks how settings JSON becomes a NetSettings record, how a stored row replaces the defaults,
// how the node key follows from the identity secret, and how settings and key become an endpoint
// configuration. The parser cases compare whole records, so a refused text must give back the
// defaults, not a half-filled record. The endpoint test goes on from plain configuration to real
// loopback sockets, and its last steps reuse the port that the first bind received.
TEST(NetSettings, ReaderTakesOnlyTheExactRecord) {
  NetSettings defaults;
  NetSettings enabled;
  // Differs from the defaults in this one field, so a fallback can be told from an accepted
  // record. With port 65536 the text starts with a valid "enabled":true, yet the result must equal
  // defaults, where enabled is false.
  enabled.enabled = true;
  struct Case {
    const char* text;
    NetSettings expect;
  };
  NetSettings full{true, false, p2p::RelayMode::Custom, "https://r.example/", 0};
  const Case cases[] = {
      {R"({"enabled":true})", enabled},
      {R"({"enabled":true,"colour":[1,{"x":null}]})", enabled},
      {R"(  {"enabled":true,"discovery":false,"relay":"custom","relayUrl":"https://r.example/","port":0} )", full},
      {R"({"enabled":true,"port":65536})", defaults},
      {R"({"enabled":true,"port":-1})", defaults},
      {R"({"enabled":true,"port":80.5})", defaults},
      {R"({"enabled":true,"relay":"OFF"})", defaults},
      {R"({"enabled":"true"})", defaults},
      {R"({"enabled":true,"enabled":true})", defaults},
      {R"({"enabled":true} x)", defaults},
      {"not json", defaults},
      {"42", defaults},
      {"null", defaults},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_net_settings(c.text), c.expect) << c.text;
  EXPECT_EQ(Json(full).dump(),
            R"({"enabled":true,"discovery":false,"relay":"custom","relayUrl":"https://r.example/","port":0})");
  EXPECT_EQ(parse_net_settings(Json(full).dump()), full);
}

TEST(NetSettings, StoredRowOrDefaults) {
  sc_test::MigratedDb db("net-settings");
  EXPECT_EQ(block_on(load_net_settings(db.db())), NetSettings{});
  block_on(settings::set_app_setting(db.db(), "net.settings", R"({"enabled":true,"port":1234})"));
  auto s = block_on(load_net_settings(db.db()));
  EXPECT_TRUE(s.enabled);
  EXPECT_EQ(s.port, 1234);
}

TEST(NodeKey, FrozenAndPerDevice) {
  IdentitySecret secret;
  // Fixed bytes 0 to 63 make the derived key repeatable; the hex value below holds for exactly
  // this secret and "device1".
  for (std::size_t i = 0; i < 64; ++i) secret.bytes[i] = static_cast<std::uint8_t>(i);
  auto one = derive_node_key(identity_from_secret("user1", "device1", secret)).public_key();
  auto again = derive_node_key(identity_from_secret("user1", "device1", secret)).public_key();
  auto other = derive_node_key(identity_from_secret("user1", "device2", secret)).public_key();
  EXPECT_EQ(one, again);
  EXPECT_NE(one, other);
  // HKDF-SHA256, no salt, info "spindlecrest/derive/v1" 0x00 "transport-node-key" device id.
  EXPECT_EQ(one.hex(), "e5d63e6db2c3cd7f651d3d5360b3d5cf9daac164a79d64926d8794c33b9ed9f8");
}

TEST(BuildEndpoint, RelayModesAndBinding) {
  NetSettings s;
  auto key = p2p::SecretKey::generate();
  s.relay = p2p::RelayMode::Custom;
  s.relay_url = "not a url";
  // Caught by hand instead of with EXPECT_THROW because the text of the error matters too;
  // ADD_FAILURE covers the case where nothing is thrown.
  try {
    build_endpoint(s, key, 0, true);
    ADD_FAILURE() << "took an unreadable relay URL";
  } catch (const AppError& e) {
    EXPECT_EQ(e.display(), "Invalid relay URL");
  }
  s.relay_url = "HTTPS://Relay.Example";
  EXPECT_EQ(build_endpoint(s, key, 0, true).relays, (std::vector<std::string>{"https://relay.example/"}));
  s.relay = p2p::RelayMode::Public;
  ::setenv("SPINDLECREST_PUBLIC_RELAYS", " HTTPS://One.Example , not a url,http://127.0.0.1:8080,https://one.example/",
           1);
  // Four entries become two: the first is trimmed, lowercased and given its slash, the unreadable
  // one is skipped, and the last equals the first once normalised. Unlike Custom mode, a bad entry
  // here raises no error, and the order of the list is kept.
  EXPECT_EQ(build_endpoint(s, key, 0, true).relays,
            (std::vector<std::string>{"https://one.example/", "http://127.0.0.1:8080/"}));
  ::setenv("SPINDLECREST_PUBLIC_RELAYS", "", 1);
  EXPECT_TRUE(build_endpoint(s, key, 0, true).relays.empty()) << "an empty list: no relays, as with off";
  ::unsetenv("SPINDLECREST_PUBLIC_RELAYS");
  s.relay = p2p::RelayMode::Off;
  auto config = build_endpoint(s, key, 0, true);
  EXPECT_TRUE(config.relays.empty());
  EXPECT_EQ(config.alpns, (std::vector<std::string>{"spindlecrest/sync/1"}));

  // The configuration was built with port 0, so the system picks a free port and the test can't
  // collide with a running node.
  auto endpoint = p2p::Endpoint::bind(config);
  auto bound = endpoint->bound_sockets();
  ASSERT_FALSE(bound.empty());
  EXPECT_EQ(bound[0].address().to_string(), "127.0.0.1");
  for (const auto& b : bound) {
    EXPECT_TRUE(b.address().is_loopback());
    EXPECT_EQ(b.port(), bound[0].port()) << "the IPv6 socket takes the IPv4 port when free";
  }
  EXPECT_EQ(endpoint->node_id(), key.public_key());

  // A held port fails the bind; after the endpoint closes the port binds at once.
  auto held = build_endpoint(s, key, bound[0].port(), true);
  EXPECT_THROW(p2p::Endpoint::bind(held), AppError);
  // The close must finish before the second bind, which asks for the very same port number.
  block_on(endpoint->close());
  endpoint.reset();
  auto again = p2p::Endpoint::bind(held);
  EXPECT_EQ(again->bound_sockets()[0].port(), bound[0].port());
  block_on(again->close());
}

}  // namespace
