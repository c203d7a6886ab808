// Two nodes in network namespaces of their own, joined by a veth pair: they find each other,
// dial by node id alone, and notice a goodbye and a silent end. Needs root; skipped otherwise.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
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
