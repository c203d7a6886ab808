// Two nodes in network namespaces of their own, joined by a veth pair: they find each other,
// dial by node id alone, and notice a goodbye and a silent end. Needs root; skipped otherwise.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "../p2p/p2ptool_process.hpp"

using spindlecrest::Json;
using spindlecrest::p2p::testing::P2pTool;

namespace {

constexpr const char* kTtl = "3";

// Namespaces "<base>a" and "<base>b" with 10.29.0.1/24 and 10.29.0.2/24 on the two ends.
class NetnsPair {
 public:
  NetnsPair() : base_("scmd" + std::to_string(::getpid())) {
    if (::geteuid() != 0) return;
    std::string a = base_ + "a", b = base_ + "b";
    ok_ = run("ip netns add " + a) && run("ip netns add " + b) &&
          run("ip link add " + base_ + "x type veth peer name " + base_ + "y") &&
          run("ip link set " + base_ + "x netns " + a) && run("ip link set " + base_ + "y netns " + b) &&
          run("ip -n " + a + " addr add 10.29.0.1/24 dev " + base_ + "x") &&
          run("ip -n " + b + " addr add 10.29.0.2/24 dev " + base_ + "y") &&
          run("ip -n " + a + " link set " + base_ + "x up") && run("ip -n " + b + " link set " + base_ + "y up");
  }
  ~NetnsPair() {
    run("ip netns del " + base_ + "a");
    run("ip netns del " + base_ + "b");
  }
  bool ok() const { return ok_; }
  std::vector<std::string> in(char side) const { return {"ip", "netns", "exec", base_ + side}; }

 private:
  static bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }
  std::string base_;
  bool ok_ = false;
};

P2pTool node(const NetnsPair& net, char side) {
  return P2pTool({"--bind", "0.0.0.0:0", "--mdns", kTtl}, net.in(side));
}

// The next event of `kind` about `node_id`, within `timeout`.
Json next_about(P2pTool& tool, const std::string& kind, const std::string& node_id, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (int i = 0; i < 1000; ++i) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    Json e = tool.next(kind, std::max(left, std::chrono::milliseconds(1)));
    if (e["nodeId"] == node_id) return e;
  }
  throw std::runtime_error("too many events");
}

TEST(MdnsNetns, NodesFindEachOtherAndDialByIdAlone) {
  NetnsPair net;
  if (!net.ok()) GTEST_SKIP() << "needs root and network namespaces";
  P2pTool a = node(net, 'a'), b = node(net, 'b');
  auto seen = next_about(a, "discovered", b.node_id(), std::chrono::seconds(5));
  bool has_b = false;
  for (const auto& addr : seen["addrs"]) has_b |= addr.get<std::string>() == "10.29.0.2:" + std::to_string(b.ready["port"].get<int>());
  EXPECT_TRUE(has_b) << seen;
  next_about(b, "discovered", a.node_id(), std::chrono::seconds(5));

  auto dialed = a.call({{"cmd", "dial"}, {"id", "1"}, {"nodeId", b.node_id()}}, "dialed");
  EXPECT_EQ(dialed["ok"], true) << dialed;
  auto answer = a.call({{"cmd", "request"}, {"id", "1"}, {"text", "over mdns"}}, "response");
  EXPECT_EQ(answer["text"], "over mdns");
}

TEST(MdnsNetns, GoodbyeAndSilenceBothExpire) {
  NetnsPair net;
  if (!net.ok()) GTEST_SKIP() << "needs root and network namespaces";
  P2pTool a = node(net, 'a');
  {
    P2pTool b = node(net, 'b');
    next_about(a, "discovered", b.node_id(), std::chrono::seconds(5));
    b.stop_with(SIGTERM);
    next_about(a, "expired", b.node_id(), std::chrono::seconds(3));
  }
  P2pTool c = node(net, 'b');
  next_about(a, "discovered", c.node_id(), std::chrono::seconds(5));
  c.stop_with(SIGKILL);
  // No goodbye: the entry lapses with its 3 s TTL.
  next_about(a, "expired", c.node_id(), std::chrono::seconds(6));
}

}  // namespace
