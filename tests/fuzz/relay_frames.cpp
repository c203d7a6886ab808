// WebSocket frames as a relay session reads them: the first byte picks the read size, the rest
// is the stream. However it is cut, the same frames come out; a message stays within the bound,
// a control payload within 125 bytes, nothing comes after a fault, and the messages written
// again read back the same on the other side.
#include <algorithm>
#include <vector>

#include "check.hpp"
#include "p2p/relay/frames.hpp"

using namespace spindlecrest::p2p::relay;

namespace {

constexpr std::size_t kMax = 2048;

struct Event {
  FrameReader::Frame::Kind kind;
  ReadEnd fault;
  std::vector<std::uint8_t> payload;
  bool operator==(const Event&) const = default;
};

std::vector<Event> read_all(Side side, std::span<const std::uint8_t> in, std::size_t chunk) {
  FrameReader reader(side, kMax);
  std::vector<Event> out;
  std::size_t at = 0;
  while (true) {
    auto f = reader.next();
    if (f.kind == FrameReader::Frame::Need) {
      if (at == in.size()) break;
      auto room = reader.space();
      auto n = std::min({chunk, room.size(), in.size() - at});
      std::copy_n(in.begin() + static_cast<std::ptrdiff_t>(at), n, room.begin());
      reader.filled(n);
      at += n;
      continue;
    }
    out.push_back({f.kind, f.fault, {f.payload.begin(), f.payload.end()}});
    if (f.kind == FrameReader::Frame::Fault) break;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t chunk = data[0] % 32 + 1;
  const std::span<const std::uint8_t> in(data + 1, size - 1);
  for (auto side : {Side::Server, Side::Client}) {
    auto whole = read_all(side, in, in.size() + 1);
    FUZZ_CHECK(read_all(side, in, chunk) == whole);
    std::vector<std::uint8_t> again;
    std::vector<Event> messages;
    FrameWriter writer(side == Side::Server ? Side::Client : Side::Server);
    for (const auto& e : whole) {
      if (e.kind == FrameReader::Frame::Message) {
        FUZZ_CHECK(e.payload.size() <= kMax);
        writer.put(again, Opcode::Binary, e.payload);
        messages.push_back(e);
      } else if (e.kind != FrameReader::Frame::Fault) {
        FUZZ_CHECK(e.payload.size() <= 125);
      }
    }
    auto back = read_all(side, again, chunk);
    FUZZ_CHECK(back == messages);
  }
  return 0;
}
