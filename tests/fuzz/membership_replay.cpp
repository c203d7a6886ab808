// The members' replay over payloads a peer chooses: one line per operation, "<author><target>
// <milliseconds>[^<line>] <payload>", author and target a digit naming one of six fixed signers (0
// the founder), every operation signed by its author; "^<line>" names the operation of that line
// (0 the founder's row, OP100; line n is OPn+100) as its prev, and a removal's heads name them so;
// "$K<digit>" in a payload stands for that signer's public key. The replay settles or stops within
// its bound, with at most one replay more per removal and pass; when it settles, the input in
// reverse order counts the same operations, and leaving out one that does not count, and that no
// other names as prev or as a head, changes nothing else.
#include <array>
#include <set>
#include <string>
#include <vector>

#include "check.hpp"
#include "core/hex.hpp"
#include "crypto/crypto.hpp"
#include "oplog/access.hpp"
#include "oplog/team_id.hpp"

using namespace spindlecrest;
using namespace spindlecrest::oplog;

namespace {

constexpr std::size_t kSigners = 6;
constexpr std::size_t kMaxOps = 48;

struct Signer {
  Ed25519Seed seed;
  Ed25519PublicKey key;
  std::string user;
};

const std::array<Signer, kSigners>& signers() {
  static const auto all = [] {
    std::array<Signer, kSigners> out;
    for (std::size_t i = 0; i < kSigners; ++i) {
      out[i].seed.key.bytes.fill(static_cast<std::uint8_t>(i + 1));
      out[i].key = ed25519_public_key(out[i].seed);
      out[i].user = "USER" + std::to_string(i);
    }
    return out;
  }();
  return all;
}

std::string hlc_text(unsigned ms, std::size_t device) {
  static const char* kHex = "0123456789abcdef";
  std::string out(12, '0');
  for (int i = 11; i >= 0 && ms > 0; --i, ms >>= 4) out[static_cast<std::size_t>(i)] = kHex[ms & 15];
  return out + "-0000-DEV" + std::to_string(device);
}

std::vector<Op> read_ops(std::string_view text, const std::string& team) {
  std::vector<Op> ops;
  // The founder's own row first, so that most inputs have members to work on.
  std::string founder_row = R"({"display_name":"f","ed25519_pubkey":")" + to_hex_upper(signers()[0].key.span()) +
                            R"(","is_deleted":0,"role":"ADMIN","x25519_pubkey":")" + std::string(64, 'A') + "\"}";
  std::vector<std::string> lines{"00 1 " + founder_row};
  for (std::size_t at = 0; at < text.size() && lines.size() < kMaxOps;) {
    auto end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    lines.emplace_back(text.substr(at, end - at));
    at = end + 1;
  }
  for (std::size_t n = 0; n < lines.size(); ++n) {
    const std::string& line = lines[n];
    if (line.size() < 5 || line[0] < '0' || line[0] > '5' || line[1] < '0' || line[1] > '5' || line[2] != ' ') continue;
    const auto space = line.find(' ', 3);
    if (space == std::string::npos) continue;
    unsigned ms = 0;
    std::size_t i = 3;
    for (; i < space && i < 9; ++i) {
      if (line[i] < '0' || line[i] > '9') break;
      ms = ms * 10 + static_cast<unsigned>(line[i] - '0');
    }
    std::string prev;
    if (i + 1 < space && line[i] == '^') {
      unsigned named = 0;
      for (++i; i < space && i < 12 && line[i] >= '0' && line[i] <= '9'; ++i) {
        named = named * 10 + static_cast<unsigned>(line[i] - '0');
      }
      prev = "OP" + std::to_string(100 + named);
    }
    const auto& author = signers()[static_cast<std::size_t>(line[0] - '0')];
    Op op;
    op.op_id = "OP" + std::to_string(100 + n);
    op.team_id = team;
    op.target_table = "team_members";
    op.record_id = signers()[static_cast<std::size_t>(line[1] - '0')].user;
    op.action = "UPDATE";
    op.payload_json = line.substr(space + 1);
    for (std::size_t k = op.payload_json.find("$K"); k != std::string::npos; k = op.payload_json.find("$K", k + 1)) {
      if (k + 2 >= op.payload_json.size() || op.payload_json[k + 2] < '0' || op.payload_json[k + 2] > '5') continue;
      const auto& named = signers()[static_cast<std::size_t>(op.payload_json[k + 2] - '0')];
      op.payload_json.replace(k, 3, to_hex_upper(named.key.span()));
    }
    op.hlc = hlc_text(ms, static_cast<std::size_t>(line[0] - '0'));
    op.author_user_id = author.user;
    op.author_device_id = "DEV" + std::string(1, line[0]);
    op.prev = std::move(prev);
    auto sig = ed25519_sign(author.seed, op.signing_bytes());
    op.signature.assign(sig.begin(), sig.end());
    ops.push_back(std::move(op));
  }
  return ops;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string team = "01HZXTEAM00000000000000000." + founder_tag(signers()[0].key.span());
  const auto ops = read_ops(sc_test::as_text(data, size), team);
  const Membership m = replay_membership(team, ops);
  FUZZ_CHECK(m.passes >= 1 && m.passes <= 2 + std::min<std::size_t>(ops.size(), 64));
  // One replay a pass, and at most one more for each removal judged without what it voids.
  FUZZ_CHECK(m.replays >= m.passes && m.replays <= m.passes * (1 + ops.size()));
  if (!m.settled) return 0;
  FUZZ_CHECK(m.accepted.contains("OP100"));
  const Membership reversed = replay_membership(team, std::vector<Op>(ops.rbegin(), ops.rend()));
  FUZZ_CHECK(reversed.accepted == m.accepted);
  std::set<std::string> named;
  for (const auto& op : ops) {
    named.insert(op.prev);
    // A removal's heads name operations too: what they lead back to runs through them.
    for (std::size_t k = op.payload_json.find("OP"); k != std::string::npos; k = op.payload_json.find("OP", k + 1)) {
      named.insert(op.payload_json.substr(k, 5));
    }
  }
  for (std::size_t i = 0; i < ops.size(); ++i) {
    if (m.accepted.contains(ops[i].op_id) || named.contains(ops[i].op_id)) continue;
    auto fewer = ops;
    fewer.erase(fewer.begin() + static_cast<std::ptrdiff_t>(i));
    const Membership without = replay_membership(team, fewer);
    if (without.settled) FUZZ_CHECK(without.accepted == m.accepted);
  }
  return 0;
}
