// Local discovery: packets read per second, and between two network namespaces (root only) the
// time from a node's start to the other's first sighting and to a finished contact, beside the
// system daemon's avahi-publish to avahi-browse in the same namespaces (median of 5 each).
#include <boost/asio/ip/address.hpp>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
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

std::vector<std::uint8_t> announcement_packet(const mdns::Name& service) {
  std::vector<UdpAddr> addrs;
  for (int i = 0; i < 4; ++i)
    addrs.emplace_back(boost::asio::ip::make_address("10.0.0." + std::to_string(i + 1)), 47474);
  return mdns::encode_message(mdns::announcement(service, SecretKey::generate().public_key(), addrs, 120));
}

// Packets parsed and read per second: one node's repeated announcements (its id checked once),
// and announcements of nodes never seen before (every id checked).
void parser_rate() {
  auto service = mdns::service_name("spindlecrest");
  auto packet = announcement_packet(service);
  constexpr int kPackets = 500'000;
  std::size_t seen = 0;
  mdns::KnownNodeIds known;
  auto start = Clock::now();
  for (int i = 0; i < kPackets; ++i) {
    auto m = mdns::parse_message(packet);
    if (m) seen += mdns::read_sightings(*m, service, std::nullopt, known).size();
  }
  double secs = ms_since(start) / 1000;
  std::printf("one node's announcements parsed and read (%zu bytes each): %.0f per second (%zu sightings)\n",
              packet.size(), kPackets / secs, seen);

  std::vector<std::vector<std::uint8_t>> fresh;
  for (int i = 0; i < 2'000; ++i) fresh.push_back(announcement_packet(service));
  seen = 0;
  start = Clock::now();
  for (const auto& p : fresh) {
    mdns::KnownNodeIds none;
    auto m = mdns::parse_message(p);
    if (m) seen += mdns::read_sightings(*m, service, std::nullopt, none).size();
  }
  secs = ms_since(start) / 1000;
  std::printf("announcements of new nodes parsed and read: %.0f per second (%zu sightings)\n", fresh.size() / secs,
              seen);
}

// avahi-publish in one namespace to avahi-browse in the other, daemons already running; none when
// it did not show.
std::optional<double> avahi_ms(const sc_test::NetnsPair& net) {
  std::string line =
      std::string(SC_SOURCE_DIR) + "/bench/p2p_mdns/avahi_timing.sh " + net.in('a').back() + " " + net.in('b').back();
  FILE* pipe = ::popen(line.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  char buf[64] = {};
  bool read = std::fgets(buf, sizeof buf, pipe) != nullptr;
  ::pclose(pipe);
  if (!read || buf[0] == '\0' || buf[0] == '\n') return std::nullopt;
  return std::strtod(buf, nullptr);
}

void namespace_latency() {
  const bool avahi = ::access("/usr/sbin/avahi-daemon", X_OK) == 0 && ::access("/usr/bin/avahi-publish", X_OK) == 0;
  std::vector<double> sighting, contact, daemon;
  for (int run = 0; run < 5; ++run) {
    sc_test::NetnsPair net;
    if (!net.ok()) {
      std::printf("discovery between namespaces: skipped (needs root and network namespaces)\n");
      return;
    }
    {
      sc_test::P2pTool a({"--bind", "0.0.0.0:0", "--mdns", "120"}, net.in('a'));
      auto start = Clock::now();
      sc_test::P2pTool b({"--bind", "0.0.0.0:0", "--mdns", "120"}, net.in('b'));
      for (int i = 0; i < 100; ++i) {
        if (a.next("discovered", std::chrono::seconds(10))["nodeId"] == b.node_id()) break;
      }
      sighting.push_back(ms_since(start));
      auto dialed = a.call({{"cmd", "dial"}, {"id", "1"}, {"nodeId", b.node_id()}}, "dialed");
      if (dialed["ok"] != true) std::printf("dial failed: %s\n", dialed.dump().c_str());
      contact.push_back(ms_since(start));
    }
    if (avahi) {
      if (auto ms = avahi_ms(net)) daemon.push_back(*ms);
    }
  }
  std::printf("node start to first sighting in the other namespace, median of 5: %.1f ms\n", median(sighting));
  std::printf("node start to a finished dial by node id alone, median of 5: %.1f ms\n", median(contact));
  if (daemon.empty()) {
    std::printf("avahi-publish to avahi-browse: not measured (avahi-daemon or avahi-utils missing, or no sighting)\n");
  } else {
    std::printf("avahi-publish to avahi-browse in the same namespaces, median of %zu: %.1f ms\n", daemon.size(),
                median(daemon));
  }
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
