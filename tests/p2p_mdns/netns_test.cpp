// Two nodes in network namespaces of their own, joined by a veth pair: they find each other,
// dial by node id alone, notice a goodbye and a silent end, and keep doing so beside a hostile
// sender on the same link. Needs root; skipped otherwise.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <sstream>
#include <string>

#include "../p2p/p2ptool_process.hpp"
#include "support/netns.hpp"

using sc_test::NetnsPair;
using sc_test::P2pTool;
using spindlecrest::Json;

namespace {

constexpr const char* kTtl = "3";

P2pTool node(const NetnsPair& net, char side, const char* ttl = kTtl) {
  return P2pTool({"--bind", "0.0.0.0:0", "--mdns", ttl}, net.in(side));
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

// Whether an event of `kind` about `node_id` comes within `wait`; other events are passed over.
bool hears_about(P2pTool& tool, const std::string& kind, const std::string& node_id, std::chrono::milliseconds wait) {
  try {
    next_about(tool, kind, node_id, wait);
    return true;
  } catch (const std::runtime_error&) {
    return false;
  }
}

// Runs the hostile announcer on `side` from `local_ip`; the made-up node ids it announced.
std::vector<std::string> hostile(const NetnsPair& net, char side, const std::string& local_ip,
                                 const std::string& args) {
  std::string line;
  for (const auto& part : net.in(side)) line += part + " ";
  line += "python3 " + std::string(std::getenv("SC_SOURCE_DIR")) + "/tests/p2p_mdns/fixtures/hostile_announcer.py " +
          local_ip + " " + args;
  std::string out;
  FILE* pipe = ::popen(line.c_str(), "r");
  if (pipe == nullptr) return {};
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  ::pclose(pipe);
  std::vector<std::string> ids;
  std::istringstream lines(out);
  for (std::string id; std::getline(lines, id);) ids.push_back(id);
  return ids;
}

constexpr const char* kAttacker = "10.29.0.3";

TEST(MdnsNetns, NodesFindEachOtherAndDialByIdAlone) {
  NetnsPair net;
  if (!net.ok()) GTEST_SKIP() << "needs root and network namespaces";
  P2pTool a = node(net, 'a'), b = node(net, 'b');
  auto seen = next_about(a, "discovered", b.node_id(), std::chrono::seconds(5));
  bool has_b = false;
  for (const auto& addr : seen["addrs"])
    has_b |= addr.get<std::string>() == "10.29.0.2:" + std::to_string(b.ready["port"].get<int>());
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
    // A TTL far beyond the wait: only the goodbye can end this entry in time.
    P2pTool b = node(net, 'b', "60");
    next_about(a, "discovered", b.node_id(), std::chrono::seconds(5));
    b.stop_with(SIGTERM);
    next_about(a, "expired", b.node_id(), std::chrono::seconds(15));
  }
  P2pTool c = node(net, 'b');
  next_about(a, "discovered", c.node_id(), std::chrono::seconds(5));
  c.stop_with(SIGKILL);
  // No goodbye: the entry lapses with its 3 s TTL.
  next_about(a, "expired", c.node_id(), std::chrono::seconds(10));
}

// A burst of made-up nodes with a one-day TTL from one host: a device already found stays, and a
// new one is found at once.
TEST(MdnsNetns, ABurstOfMadeUpNodesLeavesRoomForRealOnes) {
  NetnsPair net;
  if (!net.ok() || !net.add_address('b', std::string(kAttacker) + "/24")) GTEST_SKIP() << "needs root";
  P2pTool a = node(net, 'a');
  P2pTool r = node(net, 'b', "60");
  next_about(a, "discovered", r.node_id(), std::chrono::seconds(5));
  auto made_up = hostile(net, 'b', kAttacker, "flood 520 86400 10.29.0.3:443");
  ASSERT_EQ(made_up.size(), 520u);
  P2pTool fresh = node(net, 'b', "60");
  EXPECT_TRUE(hears_about(a, "discovered", fresh.node_id(), std::chrono::seconds(5))) << "the new device is found";
  EXPECT_FALSE(hears_about(a, "expired", r.node_id(), std::chrono::seconds(1))) << "the known one stays";
}

// A goodbye from anyone but the node's own address drops nothing.
TEST(MdnsNetns, AGoodbyeCountsOnlyFromTheNodesOwnAddress) {
  NetnsPair net;
  if (!net.ok() || !net.add_address('b', std::string(kAttacker) + "/24")) GTEST_SKIP() << "needs root";
  P2pTool a = node(net, 'a');
  P2pTool r = node(net, 'b', "60");
  next_about(a, "discovered", r.node_id(), std::chrono::seconds(5));
  hostile(net, 'b', kAttacker, "goodbye " + r.node_id());
  EXPECT_FALSE(hears_about(a, "expired", r.node_id(), std::chrono::seconds(3)));
  r.stop_with(SIGTERM);
  EXPECT_TRUE(hears_about(a, "expired", r.node_id(), std::chrono::seconds(5))) << "its own goodbye counts";
}

// An announcement names only addresses on the link it came over: nothing off the subnet, no
// broadcast, multicast or loopback address.
TEST(MdnsNetns, OnlyAddressesOnTheSendersLinkAreKept) {
  NetnsPair net;
  if (!net.ok() || !net.add_address('b', std::string(kAttacker) + "/24")) GTEST_SKIP() << "needs root";
  P2pTool a = node(net, 'a');
  auto made_up = hostile(net, 'b', kAttacker,
                         "flood 1 120 192.0.2.7:443,10.31.0.77:443,[fd00::77]:443,10.29.0.255:443,"
                         "224.0.0.251:5353,127.0.0.1:22,10.29.0.50:443,10.29.0.3:80");
  ASSERT_EQ(made_up.size(), 1u);
  auto seen = next_about(a, "discovered", made_up[0], std::chrono::seconds(5));
  std::set<std::string> addrs;
  for (const auto& addr : seen["addrs"]) addrs.insert(addr.get<std::string>());
  EXPECT_EQ(addrs, (std::set<std::string>{"10.29.0.50:443", "10.29.0.3:80"})) << seen;
}

// Runs `command` in the namespace beside a private avahi-daemon; its standard output.
std::string beside_avahi(const NetnsPair& net, char side, const std::string& command) {
  std::string fixtures = std::string(std::getenv("SC_SOURCE_DIR")) + "/tests/p2p_mdns/fixtures/";
  std::string line;
  for (const auto& part : net.in(side)) line += part + " ";
  line +=
      "unshare -m sh " + fixtures + "avahi_inside.sh " + fixtures + "avahi.conf sh -c '" + command + "' 2>/dev/null";
  std::string out;
  FILE* pipe = ::popen(line.c_str(), "r");
  if (pipe == nullptr) return out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  ::pclose(pipe);
  return out;
}

TEST(MdnsNetns, TheSystemDaemonAndTheseNodesSeeEachOther) {
  NetnsPair net;
  if (!net.ok()) GTEST_SKIP() << "needs root and network namespaces";
  if (::access("/usr/sbin/avahi-daemon", X_OK) != 0) GTEST_SKIP() << "avahi-daemon is not installed";
  P2pTool a = node(net, 'a');
  const std::string published = "8820f791b30f70b7f0f21e93bf8d4e29f331016958e16c2994c77a86e44dedb8";
  auto out = beside_avahi(net, 'b',
                          "timeout 5 avahi-browse -rpt _spindlecrest._udp; "
                          "avahi-publish -s \"Office node\" _spindlecrest._udp 4242 id=" +
                              published + " & sleep 3; kill $!; sleep 1");
  std::string where = ";10.29.0.1;" + std::to_string(a.ready["port"].get<int>()) + ";";
  bool resolved = false;
  std::size_t start = 0;
  while (start < out.size()) {
    auto end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    std::string row = out.substr(start, end - start);
    resolved |= row.rfind("=;", 0) == 0 && row.find(where) != std::string::npos &&
                row.find("\"id=" + a.node_id() + "\"") != std::string::npos;
    start = end + 1;
  }
  EXPECT_TRUE(resolved) << out;
  auto seen = next_about(a, "discovered", published, std::chrono::seconds(5));
  bool has_port = false;
  for (const auto& addr : seen["addrs"]) has_port |= addr.get<std::string>() == "10.29.0.2:4242";
  EXPECT_TRUE(has_port) << seen;
  next_about(a, "expired", published, std::chrono::seconds(5));
}

}  // namespace
