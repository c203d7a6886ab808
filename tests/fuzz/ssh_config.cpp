// An OpenSSH configuration text, read without a base folder (no Include is followed): reading
// never throws; for every alias the indexed lookup finds exactly the blocks a plain scan finds;
// forward ports are never 0 and dynamic forwards have no destination; and each forward, written
// back as a configuration line, reads the same a second time; the output grows at most linearly
// with the text: no more hosts than aliases could be written in it, each within the value bounds.
#include <string>
#include <vector>

#include "check.hpp"
#include "import/ssh_config.hpp"

using namespace spindlecrest;

namespace {

std::string host_port(const std::string& host, std::uint16_t port) {
  if (host.empty()) return std::to_string(port);
  return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::string line_of(const PortForward& f) {
  const std::string bind = host_port(f.bind_host, f.bind_port);
  switch (f.kind) {
    case ForwardKind::Local: return "LocalForward " + bind + " " + host_port(f.dest_host, f.dest_port);
    case ForwardKind::Remote: return "RemoteForward " + bind + " " + host_port(f.dest_host, f.dest_port);
    case ForwardKind::Dynamic: return "DynamicForward " + bind;
  }
  return "";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<HostBlock> blocks;
  std::vector<std::string> warnings;
  parse_ssh_config(sc_test::as_text(data, size), std::nullopt, std::nullopt, 0, blocks, warnings);
  const auto candidates = resolve_ssh_hosts(blocks, std::nullopt, warnings);
  const BlockIndex index(blocks);
  FUZZ_CHECK(candidates.size() <= kMaxImportHosts && candidates.size() <= size / 2 + 1);
  for (const auto& c : candidates) {
    FUZZ_CHECK(!c.name.empty());
    FUZZ_CHECK(c.host.size() <= kMaxHostNameBytes);
    FUZZ_CHECK(c.username.value_or("").size() + c.proxy_jump.value_or("").size() <= kMaxHostValueBytes);
    FUZZ_CHECK(index.matching(c.name) == matching_blocks_scan(blocks, c.name));
    for (const auto& f : c.port_forwards) {
      FUZZ_CHECK(f.bind_port != 0);
      FUZZ_CHECK(f.kind == ForwardKind::Dynamic ? f.dest_host.empty() : f.dest_port != 0);
      std::vector<HostBlock> again;
      std::vector<std::string> again_warnings;
      parse_ssh_config("Host again\n  " + line_of(f) + "\n", std::nullopt, std::nullopt, 0, again, again_warnings);
      const auto read = resolve_ssh_hosts(again, std::nullopt, again_warnings);
      FUZZ_CHECK(read.size() == 1 && read[0].port_forwards.size() == 1 && read[0].port_forwards[0] == f);
    }
  }
  return 0;
}
