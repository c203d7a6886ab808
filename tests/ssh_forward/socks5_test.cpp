// The SOCKS5 handshake byte for byte, over an in-memory source.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "core/app_error.hpp"
#include "ssh/forward/socks5.hpp"

namespace sc_test {
namespace {

using namespace spindlecrest;
using namespace spindlecrest::ssh;
using Bytes = std::vector<std::uint8_t>;

class MemorySource : public SocksSource {
 public:
  explicit MemorySource(Bytes in) : in_(std::move(in)) {}
  Task<void> read_exact(std::span<std::uint8_t> out) override {
    if (out.size() > in_.size() - pos_) throw AppError::io("early end of data");
    std::copy_n(in_.begin() + static_cast<std::ptrdiff_t>(pos_), out.size(), out.begin());
    pos_ += out.size();
    co_return;
  }
  Task<void> write_all(std::span<const std::uint8_t> bytes) override {
    sent.insert(sent.end(), bytes.begin(), bytes.end());
    co_return;
  }
  Bytes sent;

 private:
  Bytes in_;
  std::size_t pos_ = 0;
};

struct Outcome {
  std::optional<SocksDestination> dest;
  std::string error;
  Bytes sent;
};

Outcome handshake(Bytes in) {
  MemorySource source(std::move(in));
  Outcome out;
  try {
    out.dest = block_on(read_socks_request(source));
  } catch (const AppError& e) {
    out.error = e.display();
  }
  out.sent = source.sent;
  return out;
}

Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const Bytes kGreeting = {0x05, 0x01, 0x00};
const Bytes kChoice = {0x05, 0x00};
const Bytes kPort443 = {0x01, 0xBB};

TEST(Socks5, HandshakeTable) {
  const Bytes refused07 = {0x05, 0x07, 0x00, 0x01, 0, 0, 0, 0, 0, 0};
  const Bytes refused08 = {0x05, 0x08, 0x00, 0x01, 0, 0, 0, 0, 0, 0};
  struct Case {
    const char* what;
    Bytes in;
    const char* host;  // null: refused
    const char* error;
    Bytes sent;
  };
  const Case cases[] = {
      {"SOCKS4",
       {0x04, 0x01, 0x00, 0x50, 127, 0, 0, 1, 0},
       nullptr,
       "SOCKS client error: only SOCKS5 is supported",
       {}},
      {"only user/password",
       {0x05, 0x01, 0x02},
       nullptr,
       "SOCKS client error: authentication is not supported",
       {0x05, 0xFF}},
      {"no methods", {0x05, 0x00}, nullptr, "SOCKS client error: authentication is not supported", {0x05, 0xFF}},
      {"BIND", concat(kGreeting, {0x05, 0x02, 0x00, 0x01}), nullptr, "SOCKS client error: only CONNECT is supported",
       concat(kChoice, refused07)},
      {"UDP ASSOCIATE", concat(kGreeting, {0x05, 0x03, 0x00, 0x01}), nullptr,
       "SOCKS client error: only CONNECT is supported", concat(kChoice, refused07)},
      {"address type 5", concat(kGreeting, {0x05, 0x01, 0x00, 0x05}), nullptr,
       "SOCKS client error: unsupported address type", concat(kChoice, refused08)},
      {"name FF FE", concat(kGreeting, {0x05, 0x01, 0x00, 0x03, 0x02, 0xFF, 0xFE, 0x01, 0xBB}), nullptr,
       "SOCKS client error: invalid host name", kChoice},
      {"name with a NUL", concat(kGreeting, {0x05, 0x01, 0x00, 0x03, 0x05, 'e', 'v', 0x00, 'i', 'l', 0x01, 0xBB}),
       nullptr, "SOCKS client error: invalid host name", kChoice},
      {"empty name", concat(kGreeting, concat({0x05, 0x01, 0x00, 0x03, 0x00}, kPort443)), "", nullptr, kChoice},
      {"domain", concat({0x05, 0x02, 0x02, 0x00}, concat({0x05, 0x01, 0x00, 0x03, 0x04, 'h', 'o', 's', 't'}, kPort443)),
       "host", nullptr, kChoice},
      {"IPv4", concat(kGreeting, concat({0x05, 0x01, 0x00, 0x01, 10, 0, 0, 5}, kPort443)), "10.0.0.5", nullptr,
       kChoice},
      {"IPv6 loopback",
       concat(kGreeting, concat({0x05, 0x01, 0x00, 0x04, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, kPort443)),
       "::1", nullptr, kChoice},
      {"IPv6 two zero runs",
       concat(kGreeting,
              concat({0x05, 0x01, 0x00, 0x04, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1}, kPort443)),
       "2001:db8::1:0:0:1", nullptr, kChoice},
      {"cut short in the request", concat(kGreeting, {0x05, 0x01}), nullptr, "io error: early end of data", kChoice},
  };
  for (const auto& c : cases) {
    auto out = handshake(c.in);
    if (c.host != nullptr) {
      ASSERT_TRUE(out.dest) << c.what << ": " << out.error;
      EXPECT_EQ(out.dest->host, c.host) << c.what;
      EXPECT_EQ(out.dest->port, 443) << c.what;
    } else {
      EXPECT_FALSE(out.dest) << c.what;
      EXPECT_EQ(out.error, c.error) << c.what;
    }
    EXPECT_EQ(out.sent, c.sent) << c.what;
  }
}

}  // namespace
}  // namespace sc_test
