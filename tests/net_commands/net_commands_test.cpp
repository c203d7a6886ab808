// net_status and net_configure through the dispatcher, on devices with their own data folders.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "net/net_fixture.hpp"
#include "net/node/node_config.hpp"

using namespace spindlecrest;
using sc_test::TestDevice;

namespace {

// Reads the saved text straight from the database, so a test doesn't depend on what the command
// answers. Empty when nothing was ever saved.
std::optional<std::string> stored(TestDevice& d) {
  return block_on(settings::get_app_setting(*d.state->db, "net.settings"));
}

TEST(NetConfigure, ChecksTrimsAndSaves) {
  TestDevice d;
  struct Case {
    Json settings;
    std::string error;      // empty: accepted
    std::string saved_url;  // the relayUrl stored when accepted
  };
  const std::vector<Case> cases = {
      {{{"relay", "custom"}, {"relayUrl", "  https://relay.example:8443/r \t"}}, "", "https://relay.example:8443/r"},
      {{{"relay", "custom"}, {"relayUrl", "HTTPS://Relay.Example"}}, "", "HTTPS://Relay.Example"},
      {{{"relay", "custom"}, {"relayUrl", "http://relay.example"}}, "", "http://relay.example"},
      {{{"relay", "custom"}, {"relayUrl", "relay.example"}}, "Enter the relay's URL, starting with https://", ""},
      {{{"relay", "custom"}, {"relayUrl", ""}}, "Enter the relay's URL, starting with https://", ""},
      {{{"relay", "custom"}, {"relayUrl", "https://"}}, "That relay URL isn't valid", ""},
      {{{"relay", "public"}, {"relayUrl", "  not a url  "}}, "", "not a url"},
      {{{"relay", "off"}, {"relayUrl", ""}}, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings.dump());
    // A marker that no accepted case would write. It is set again for each case because an
    // accepted one overwrites it.
    block_on(settings::set_app_setting(*d.state->db, "net.settings", "before"));
    auto a = d.call("net_configure", Json{{"settings", c.settings}});
    if (c.error.empty()) {
      // Stops before the parse, since an error text isn't JSON.
      ASSERT_TRUE(a.ok) << a.text;
      auto status = Json::parse(a.text);
      EXPECT_EQ(status["state"], "off");
      EXPECT_EQ(status["settings"]["relayUrl"], c.saved_url);
      // The reply alone could be right without a save, so the stored text is read back too.
      EXPECT_EQ(net::parse_net_settings(*stored(d)).relay_url, c.saved_url);
    } else {
      EXPECT_FALSE(a.ok);
      EXPECT_EQ(a.text, c.error);
      EXPECT_EQ(stored(d), "before") << "a refused change saves nothing";
    }
  }
}

TEST(NetConfigure, ArgumentsThatDoNotReadChangeNothing) {
  TestDevice d;
  // One bad value for each kind of field: a name in the wrong case, ports above, below and between
  // the whole numbers allowed, wrong types, and settings that are no object.
  for (const Json& bad : {Json{{"relay", "CUSTOM"}}, Json{{"port", 65536}}, Json{{"port", -1}}, Json{{"port", 1.5}},
                          Json{{"enabled", "true"}}, Json{{"relayUrl", 7}}, Json("enabled")}) {
    SCOPED_TRACE(bad.dump());
    auto a = d.call("net_configure", Json{{"settings", bad}});
    EXPECT_FALSE(a.ok);
    // rfind with position 0 tests for a prefix; the reason after it is left open.
    EXPECT_EQ(a.text.rfind("invalid args `settings` for command `net_configure`: ", 0), 0u) << a.text;
    EXPECT_FALSE(stored(d));
  }
  EXPECT_EQ(d.call("net_configure").text, "command net_configure missing required key settings");
}

TEST(NetConfigure, EnablingStartsARestartEveryTimeAndDisablingFreesThePort) {
  TestDevice d;
  // The sync loop's passes raise events of their own.
  d.state->net.spawn_sync_loop = false;
  Json off = d.ok("net_status");
  EXPECT_EQ(off["state"], "off");
  EXPECT_TRUE(off["nodeId"].is_null());

  // Drops earlier events, so that the list compared below belongs to the next command alone.
  d.take_events();
  // Port 0 lets the system choose a free port. The saved text keeps the 0, fills in the fields not
  // given and drops "junk".
  Json on = d.ok("net_configure", Json{{"settings", {{"enabled", true}, {"port", 0}, {"junk", 1}}}});
  EXPECT_EQ(*stored(d), R"({"enabled":true,"discovery":true,"relay":"off","relayUrl":"","port":0})");
  EXPECT_EQ(on["state"], "online");
  std::string node = on["nodeId"];
  EXPECT_EQ(node.size(), 64u);
  // The reply carries the port really bound, not the 0 that was asked for.
  std::string v4 = "127.0.0.1:" + std::to_string(on["port"].get<int>());
  ASSERT_FALSE(on["addresses"].empty());
  EXPECT_EQ(on["addresses"][0], v4) << "loopback only, IPv4 first";
  std::string joined;
  // The share address is the node id, "@" and the same addresses in the same order, joined by
  // commas.
  for (const auto& a : on["addresses"]) joined += (joined.empty() ? "" : ",") + a.get<std::string>();
  EXPECT_EQ(on["shareAddress"], node + "@" + joined);
  EXPECT_EQ(d.take_events(), (std::vector<std::string>{"network-changed", "network-changed"}))
      << "starting and online, none of the command's own";

  // The same settings again: a fresh endpoint, the same node id.
  auto before = d.state->net.running;
  Json again = d.ok("net_configure", Json{{"settings", {{"enabled", true}, {"port", 0}}}});
  EXPECT_EQ(again["state"], "online");
  EXPECT_EQ(again["nodeId"], node);
  EXPECT_NE(d.state->net.running, before);

  // The port in use has to be noted while networking is on, for the bind further down.
  std::uint16_t port = again["port"].get<std::uint16_t>();
  Json disabled = d.ok("net_configure", Json{{"settings", {{"enabled", false}, {"port", port}}}});
  EXPECT_EQ(disabled["state"], "off");
  EXPECT_TRUE(disabled["nodeId"].is_null());
  boost::asio::io_context io;
  boost::asio::ip::udp::socket s(io);
  s.open(boost::asio::ip::udp::v4());
  boost::system::error_code ec;
  // Binding the same port succeeds only if the endpoint closed its socket before the command
  // returned. The error code form lets the expectation report a failure instead of an exception.
  s.bind({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
  EXPECT_FALSE(ec) << "the port is free once networking is off: " << ec.message();
}

TEST(NetConfigure, ALockedIdentitySavesAndStaysOff) {
  TestDevice d;
  d.state->vault = new_vault();
  // The network state holds its own pointer to the vault, so both must be replaced by the new,
  // locked one.
  d.state->net.vault = d.state->vault;
  Json status = d.ok("net_configure", Json{{"settings", {{"enabled", true}, {"port", 0}}}});
  EXPECT_EQ(status["state"], "off");
  // A locked identity isn't an error: the wish to be enabled is saved and the state just stays
  // off.
  EXPECT_TRUE(status["error"].is_null());
  EXPECT_TRUE(status["settings"]["enabled"].get<bool>());
}

TEST(NetDevices, NodeIdSurvivesARestartAndDiffersBetweenDevicesOfOneUser) {
  TestDevice a;
  a.store_settings(R"({"enabled":true,"port":0})");
  a.start();
  Json first = a.ok("net_status");
  // Off would give a null node id, and two nulls would compare as equal after the restart.
  ASSERT_EQ(first["state"], "online");
  a.restart();
  a.start();
  EXPECT_EQ(a.ok("net_status")["nodeId"], first["nodeId"]);

  auto b = a.clone();
  b->start();
  Json other = b->ok("net_status");
  // Needed for the same reason: a null id would differ from the first one and prove nothing.
  ASSERT_EQ(other["state"], "online");
  EXPECT_NE(other["nodeId"], first["nodeId"]);
  // Shows that the two ids differ by device, since the user is the same.
  EXPECT_EQ(b->state->vault->vault_identity()->user_id, a.state->vault->vault_identity()->user_id);
}

}  // namespace
