// Two nodes in network namespaces with no route between them, each linked only to a relay
// namespace: they reach each other through spindlecrest-relay, across a relay restart.
#include <gtest/gtest.h>

#include <unistd.h>

#include <thread>

#include "p2p/p2ptool_process.hpp"
#include "relay_fixture.hpp"
#include "relay_process.hpp"

using namespace spindlecrest;
using namespace sc_test;

namespace {

// The test builds three network namespaces with the ip tool, runs a relay and two node processes
// inside them, and sends data between the nodes before and after the relay restarts. Commands go
// through sh, which drops their output and reports only whether they exited with 0. The Lab must
// exist before the processes, whose command prefixes enter its namespaces, and it is destroyed
// after them. Without root, or when a setup step fails, the test is skipped.
bool sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// Namespaces r (relay, 10.77.0.1), a (10.77.1.2) and b (10.77.2.2); a and b route only to 10.77.0.1.
class Lab {
 public:
  // At most five digits, which keeps interface names within Linux's 15 characters: process 1234567
  // gives "ra34567".
  Lab() : tag_(std::to_string(::getpid() % 100000)) {
    // The order matters: the namespaces must exist before the veth ends are placed in them, and a
    // gateway route is accepted only once its link is up and has an address.
    const std::vector<std::string> steps = {
        "ip netns add " + ns("r"),
        "ip netns add " + ns("a"),
        "ip netns add " + ns("b"),
        "ip link add ra" + tag_ + " netns " + ns("r") + " type veth peer name ar" + tag_ + " netns " + ns("a"),
        "ip link add rb" + tag_ + " netns " + ns("r") + " type veth peer name br" + tag_ + " netns " + ns("b"),
        in("r") + "ip link set lo up",
        in("a") + "ip link set lo up",
        in("b") + "ip link set lo up",
        in("r") + "ip addr add 10.77.0.1/32 dev lo",
        in("r") + "ip addr add 10.77.1.1/24 dev ra" + tag_,
        in("r") + "ip link set ra" + tag_ + " up",
        in("r") + "ip addr add 10.77.2.1/24 dev rb" + tag_,
        in("r") + "ip link set rb" + tag_ + " up",
        in("a") + "ip addr add 10.77.1.2/24 dev ar" + tag_,
        in("a") + "ip link set ar" + tag_ + " up",
        in("b") + "ip addr add 10.77.2.2/24 dev br" + tag_,
        in("b") + "ip link set br" + tag_ + " up",
        in("a") + "ip route add 10.77.0.1/32 via 10.77.1.1",
        in("b") + "ip route add 10.77.0.1/32 via 10.77.2.1",
    };
    for (const auto& step : steps) {
      // Later steps build on earlier ones, so the first failure ends the setup. Returning instead
      // of throwing lets the destructor remove what was already made.
      if (!sh(step)) {
        failed_ = step;
        return;
      }
    }
  }
  ~Lab() {
    for (const char* n : {"a", "b", "r"}) sh("ip netns del " + ns(n));
  }
  const std::string& failed() const { return failed_; }
  std::string ns(const std::string& n) const { return "scrl" + n + tag_; }
  std::string in(const std::string& n) const { return "ip netns exec " + ns(n) + " "; }
  // The same prefix as in(), split into arguments for starting a process without a shell.
  std::vector<std::string> prefix(const std::string& n) const { return {"ip", "netns", "exec", ns(n)}; }

 private:
  std::string tag_;
  std::string failed_;
};

bool relay_connected(P2pTool& tool, bool want, Ms limit) {
  return eventually(
      [&] {
        return tool.call({{"cmd", "status"}}, "status")["relayConnected"].get<bool>() == want;
      },
      limit);
}

TEST(RelayNetns, NodesWithoutARouteReachEachOtherThroughTheRelay) {
  if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  Lab lab;
  if (!lab.failed().empty()) GTEST_SKIP() << "could not build the namespaces: " << lab.failed();
  auto relay = std::make_unique<RelayProcess>(std::vector<std::string>{"--listen", "10.77.0.1:0"}, lab.prefix("r"));
  const auto url = relay->url();
  const auto port = url.substr(url.rfind(':') + 1, url.size() - url.rfind(':') - 2);
  P2pTool a({"--bind", "0.0.0.0:0", "--relay", url}, lab.prefix("a"));
  P2pTool b({"--bind", "0.0.0.0:0", "--relay", url}, lab.prefix("b"));
  ASSERT_TRUE(relay_connected(a, true, Ms(5000)));
  ASSERT_TRUE(relay_connected(b, true, Ms(5000)));
  EXPECT_FALSE(sh(lab.in("b") + "ping -c 1 -W 1 10.77.1.2")) << "b must not reach a directly";

  // An address b has no route to, offered so that the dial must succeed through the relay despite
  // it.
  const std::string a_direct = "10.77.1.2:" + std::to_string(a.ready["port"].get<int>());
  auto dial_and_send = [&](const std::string& id) {
    auto dialed = b.call(
        {{"cmd", "dial"}, {"id", id}, {"nodeId", a.node_id()}, {"addrs", {a_direct}}, {"relays", {url}}}, "dialed");
    EXPECT_TRUE(dialed["ok"].get<bool>()) << dialed.dump();
    auto answer = b.call({{"cmd", "request"}, {"id", id}, {"bytes", 1 << 20}}, "response");
    EXPECT_TRUE(answer["ok"].get<bool>()) << answer.dump();
    EXPECT_EQ(answer["sha256"], answer["sentSha256"]);
  };
  dial_and_send("first");

  EXPECT_EQ(relay->terminate(), 0);
  // Both nodes must notice the loss before the new relay starts, or the later waits could be met
  // by the old state.
  EXPECT_TRUE(relay_connected(a, false, Ms(5000)));
  EXPECT_TRUE(relay_connected(b, false, Ms(5000)));
  // The old process has already exited here, which matters because the new one starts before the
  // assignment destroys the old object, and both use the same port.
  relay = std::make_unique<RelayProcess>(std::vector<std::string>{"--listen", "10.77.0.1:" + port}, lab.prefix("r"));
  EXPECT_EQ(relay->url(), url);
  EXPECT_TRUE(relay_connected(a, true, Ms(10'000)));
  EXPECT_TRUE(relay_connected(b, true, Ms(10'000)));
  dial_and_send("again");
}

}  // namespace
