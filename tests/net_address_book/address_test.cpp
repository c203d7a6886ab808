// Reading shared peer addresses.
#include <gtest/gtest.h>

#include "core/app_error.hpp"
#include "net/address/address.hpp"

using namespace spindlecrest;
using namespace spindlecrest::net;

namespace {

// Packs the bits most significant first and adds no padding: 32 bytes are 256 bits, which make 51
// full symbols and a 52nd for the bit left over.
std::string base32(const std::array<std::uint8_t, 32>& bytes) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string out;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (auto b : bytes) {
    // Old bits are never masked off. At most 4 + 8 = 12 low bits are still unread here, so what
    // the unsigned shift drops at the top has already been written.
    buffer = (buffer << 8) | b;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out.push_back(alphabet[(buffer >> bits) & 31]);
    }
  }
  // The one bit left is moved up four places, so the last symbol is 'A' for 0 or 'Q' for 1.
  if (bits > 0) out.push_back(alphabet[(buffer << (5 - bits)) & 31]);
  return out;
}

// The addresses read from `list` after a valid node id, or the error text.
std::string outcome(const std::string& text) {
  try {
    // Joining the id and the addresses in their returned order lets one string comparison check
    // the values, the order and the removal of duplicates.
    auto parsed = parse_peer_address(text);
    std::string out = parsed.node_id.hex();
    for (const auto& a : parsed.addresses) out += " " + a;
    return out;
  } catch (const AppError& e) {
    return e.display();
  }
}

TEST(PeerAddress, ReadsTheNodeIdAndTheAddressList) {
  // A generated key is needed because an id that is no curve point is refused, as the cases of 64
  // 'f' show.
  const auto key = p2p::SecretKey::generate().public_key();
  const std::string id = key.hex();
  std::string upper = id;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string lower32 = base32(key.bytes());
  for (auto& c : lower32) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string many, seventeen;
  // The list of 16 keeps its trailing comma, so its case also shows that an empty last piece isn't
  // counted as an address.
  for (int i = 1; i <= 16; ++i) many += "10.0.0." + std::to_string(i) + ",";
  seventeen = many + "10.0.0.17";
  std::string expected16 = id;
  for (int i = 1; i <= 16; ++i) expected16 += " 10.0.0." + std::to_string(i) + ":47474";
  const std::string bad_id =
      "That isn't a node ID. Paste the other device's share address, shown in its Network & peers under This device.";
  const std::string not_a_key =
      "That node ID isn't any device's: a character of it is wrong. Copy the share address again from the other "
      "device.";
  std::array<std::uint8_t, 32> off_curve{};
  // The same 32 bytes as 64 'f', so both spellings must decode and then fail as a key, not as
  // badly written text.
  off_curve.fill(0xff);

  struct Case {
    std::string text;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {id, id},
      {"  " + id + "@ \n", id},
      {upper, bad_id},
      {base32(key.bytes()), id},
      {lower32 + "@1.2.3.4", id + " 1.2.3.4:47474"},
      {base32(key.bytes()) + "A", bad_id},
      {"", bad_id},
      {id.substr(0, 63) + "g", bad_id},
      {std::string(64, 'f'), not_a_key},  // not a curve point
      {std::string(64, 'f') + "@10.0.0.9:47474", not_a_key},
      {base32(off_curve), not_a_key},
      {id + "@1.2.3.4", id + " 1.2.3.4:47474"},
      {id + "@::1", id + " [::1]:47474"},
      {id + "@[::1]", id + " [::1]:47474"},
      {id + "@[::1]:9000", id + " [::1]:9000"},
      {id + "@1.2.3.4:0", id + " 1.2.3.4:0"},
      {id + "@Host.Example:22", id + " host.example:22"},
      {id + "@box", id + " box:47474"},
      {id + "@box:+80", id + " box:80"},
      {id + "@host:", "Invalid port in host:"},
      {id + "@host:ab", "Invalid port in host:ab"},
      {id + "@host:65536", "Invalid port in host:65536"},
      // Leading zeros are digits like any other.
      {id + "@host:000022", id + " host:22"},
      {id + "@1.2.3.4:0000000000443", id + " 1.2.3.4:443"},
      {id + "@[::1]:009000", id + " [::1]:9000"},
      {id + "@box:+0080", id + " box:80"},
      {id + "@host:0065536", "Invalid port in host:0065536"},
      {id + "@host:00000", "Invalid address: host:00000"},
      {id + "@host:0", "Invalid address: host:0"},
      {id + "@:22", "Invalid address: :22"},
      {id + "@-bad.example", "Invalid address: -bad.example"},
      {id + "@a..b_c", id + " a..b_c:47474"},
      {id + "@" + std::string(64, 'a') + ".example", "Invalid address: " + std::string(64, 'a') + ".example"},
      {id + "@HTTPS://Relay.Example", id + " https://relay.example/"},
      {id + "@http://relay.example:8080/r", id + " http://relay.example:8080/r"},
      {id + "@HTTPS://", "Invalid relay URL: HTTPS://"},
      {id + "@http://", "Invalid relay URL: http://"},
      {id + "@1.2.3.4, box:22,\tbox:22 1.2.3.4:47474", id + " 1.2.3.4:47474 box:22"},
      {id + "@" + many, expected16},
      {id + "@" + seventeen, "Too many addresses (16 at most)"},
      {id + "@1.2.3.4,box:22,box:x", "Invalid port in box:x"},
      {id + "@" + seventeen + ",ba!d", "Invalid address: ba!d"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.text), c.expected) << c.text;
}

}  // namespace
