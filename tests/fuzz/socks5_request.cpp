// The SOCKS5 request reader over a client's bytes: it either gives a destination whose host is
// valid UTF-8 without a NUL (an address in its RFC 5952 text) or refuses with a SOCKS client error or the end of
// the bytes; it never reads past what it asked for, and answers only with the protocol's replies.
#include <arpa/inet.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "check.hpp"
#include "core/app_error.hpp"
#include "core/utf8.hpp"
#include "ssh/forward/socks5.hpp"

using namespace spindlecrest;

namespace {

class Bytes : public ssh::SocksSource {
 public:
  explicit Bytes(std::span<const std::uint8_t> in) : in_(in) {}
  Task<void> read_exact(std::span<std::uint8_t> out) override {
    if (out.size() > in_.size() - at_) throw AppError::io("end of input");
    // An empty read (no methods, an empty name) may come with no buffer at all.
    if (out.empty()) co_return;
    std::memcpy(out.data(), in_.data() + at_, out.size());
    at_ += out.size();
    co_return;
  }
  Task<void> write_all(std::span<const std::uint8_t> bytes) override {
    written.insert(written.end(), bytes.begin(), bytes.end());
    co_return;
  }
  std::vector<std::uint8_t> written;

 private:
  std::span<const std::uint8_t> in_;
  std::size_t at_ = 0;
};

struct Outcome {
  std::optional<ssh::SocksDestination> dest;
  std::optional<AppError> error;
  std::vector<std::uint8_t> written;
};

Outcome run(std::span<const std::uint8_t> in) {
  asio::io_context io;
  Bytes source(in);
  auto done = asio::co_spawn(io, ssh::read_socks_request(source), asio::use_future);
  io.run();
  Outcome out;
  try {
    out.dest = done.get();
  } catch (const AppError& e) {
    out.error = e;
  }
  out.written = source.written;
  return out;
}

bool is_reply(std::span<const std::uint8_t> w, std::uint8_t code) {
  const std::uint8_t want[] = {5, code, 0, 1, 0, 0, 0, 0, 0, 0};
  return w.size() == sizeof want && std::equal(w.begin(), w.end(), want);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> in(data, size);
  auto out = run(in);
  // The method choice comes first whenever the greeting offered "no authentication".
  std::span<const std::uint8_t> w = out.written;
  const std::uint8_t chosen[] = {5, 0};
  const std::uint8_t none_acceptable[] = {5, 0xFF};
  bool choice = w.size() >= 2 && std::equal(w.begin(), w.begin() + 2, chosen);
  if (out.dest) {
    FUZZ_CHECK(choice && w.size() == 2);
    FUZZ_CHECK(out.dest->host.find('\0') == std::string::npos && is_valid_utf8(out.dest->host));
    // An address keeps its own text: it reads back as the same address.
    in6_addr a6{};
    in_addr a4{};
    if (::inet_pton(AF_INET6, out.dest->host.c_str(), &a6) == 1) {
      char text[INET6_ADDRSTRLEN];
      FUZZ_CHECK(std::string(::inet_ntop(AF_INET6, &a6, text, sizeof text)) == out.dest->host);
    } else if (::inet_pton(AF_INET, out.dest->host.c_str(), &a4) == 1) {
      char text[INET_ADDRSTRLEN];
      FUZZ_CHECK(std::string(::inet_ntop(AF_INET, &a4, text, sizeof text)) == out.dest->host);
    }
  } else {
    FUZZ_CHECK(out.error.has_value());
    bool socks = out.error->kind() == ErrorKind::Ssh && out.error->text().starts_with("SOCKS client error: ");
    FUZZ_CHECK(socks || out.error->kind() == ErrorKind::Io);
    // Nothing, the refusal of every method, or the choice and then at most one refusing reply.
    auto rest = choice ? w.subspan(2) : w;
    bool refused_methods = w.size() == 2 && std::equal(w.begin(), w.end(), none_acceptable);
    FUZZ_CHECK(w.empty() || refused_methods ||
               (choice && (rest.empty() || is_reply(rest, ssh::kSocksCommandNotSupported) ||
                           is_reply(rest, ssh::kSocksAddressNotSupported))));
  }
  // The same bytes, the same outcome.
  auto again = run(in);
  FUZZ_CHECK(again.written == out.written && again.dest.has_value() == out.dest.has_value());
  if (out.dest) FUZZ_CHECK(again.dest->host == out.dest->host && again.dest->port == out.dest->port);
  return 0;
}
