// Local discovery: packets read per second, and between two network namespaces (root only) the
// time from a node's start to the other's first sighting and to a finished contact (median of 5).
#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "p2p/mdns/dns_message.hpp"
#include "p2p/mdns/records.hpp"
#include "p2p/p2ptool_process.hpp"
#include "support/netns.hpp"

using namespace spindlecrest;
using namespace spindlecrest::p2p;
using Clock = std::chrono::steady_clock;

namespace {

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

void parser_rate() {
  auto service = mdns::service_name("spindlecrest");
  std::vector<UdpAddr> addrs;
  for (int i = 0; i < 4; ++i) addrs.emplace_back(boost::asio::ip::make_address("10.0.0." + std::to_string(i + 1)), 47474);
  auto packet = mdns::encode_message(mdns::announcement(service, SecretKey::generate().public_key(), addrs, 120));
  constexpr int kPackets = 500'000;
  std::size_t seen = 0;
  auto start = Clock::now();
  for (int i = 0; i < kPackets; ++i) {
    auto m = mdns::parse_message(packet);
    if (m) seen += mdns::read_sightings(*m, service, std::nullopt).size();
  }
  double secs = ms_since(start) / 1000;
  std::printf("announcement packets parsed and read (%zu bytes each): %.0f per second (%zu sightings)\n", packet.size(),
              kPackets / secs, seen);
}

void namespace_latency() {
  std::vector<double> sighting, contact;
  for (int run = 0; run < 5; ++run) {
    sc_test::NetnsPair net;
    if (!net.ok()) {
      std::printf("discovery between namespaces: skipped (needs root and network namespaces)\n");
      return;
    }
    testing::P2pTool a({"--bind", "0.0.0.0:0", "--mdns", "120"}, net.in('a'));
    auto start = Clock::now();
    testing::P2pTool b({"--bind", "0.0.0.0:0", "--mdns", "120"}, net.in('b'));
    for (int i = 0; i < 100; ++i) {
      if (a.next("discovered", std::chrono::seconds(10))["nodeId"] == b.node_id()) break;
    }
    sighting.push_back(ms_since(start));
    auto dialed = a.call({{"cmd", "dial"}, {"id", "1"}, {"nodeId", b.node_id()}}, "dialed");
    if (dialed["ok"] != true) std::printf("dial failed: %s\n", dialed.dump().c_str());
    contact.push_back(ms_since(start));
  }
  std::printf("node start to first sighting in the other namespace, median of 5: %.1f ms\n", median(sighting));
  std::printf("node start to a finished dial by node id alone, median of 5: %.1f ms\n", median(contact));
}

}  // namespace

int main() {
  // The tool of this build: <build>/bench/bench_mdns -> <build>/testhost/.
  auto build = std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path();
  setenv("SC_BINARY_DIR", build.c_str(), 0);
  parser_rate();
  namespace_latency();
  return 0;
}
