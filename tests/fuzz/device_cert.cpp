// A device certificate from a peer's hello or welcome: one that verifies names the key it was
// checked with and holds only for its own node; signed again with a key of this target's, a
// certificate never fails for its signature, and with any signed field changed it always does.
#include <string>
#include <variant>

#include "check.hpp"
#include "core/app_error.hpp"
#include "core/hex.hpp"
#include "crypto/crypto.hpp"
#include "net/cert/cert.hpp"

using namespace spindlecrest;
using namespace spindlecrest::net;

namespace {

constexpr const char* kBadSignature = "the device certificate's signature is invalid";

std::optional<DeviceCert> cert_of(std::string_view text) {
  try {
    auto request = decode_message<Request>(text);
    if (auto* hello = std::get_if<request::Hello>(&request)) return hello->cert;
  } catch (const AppError&) {
  }
  try {
    auto response = decode_message<Response>(text);
    if (auto* welcome = std::get_if<response::Welcome>(&response)) return welcome->cert;
  } catch (const AppError&) {
  }
  return std::nullopt;
}

const Ed25519Seed& own_seed() {
  static const Ed25519Seed seed{};
  return seed;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto cert = cert_of(sc_test::as_text(data, size));
  if (!cert) return 0;
  auto checked = verify_device_cert(*cert, cert->node_id);
  if (auto* verified = std::get_if<VerifiedCert>(&checked)) {
    FUZZ_CHECK(verified->cert == *cert);
    FUZZ_CHECK(to_hex(verified->signing_key) == to_hex(*from_hex(cert->signing_key)));
    FUZZ_CHECK(std::get<std::string>(verify_device_cert(*cert, cert->node_id + "0")) ==
               "the device certificate is for another node");
  }

  DeviceCert own = *cert;
  own.signing_key = to_hex(ed25519_public_key(own_seed()).span());
  own.signature = to_hex(ed25519_sign(own_seed(), cert_signing_bytes(own)));
  auto signed_again = verify_device_cert(own, own.node_id);
  if (auto* refusal = std::get_if<std::string>(&signed_again)) {
    FUZZ_CHECK(*refusal != kBadSignature);
    return 0;
  }
  for (std::string DeviceCert::*field : {&DeviceCert::user_id, &DeviceCert::device_id, &DeviceCert::display_name}) {
    DeviceCert changed = own;
    std::string& text = changed.*field;
    text.back() = text.back() == 'A' ? 'B' : 'A';
    auto result = verify_device_cert(changed, changed.node_id);
    FUZZ_CHECK(std::holds_alternative<std::string>(result));
    const auto& why = std::get<std::string>(result);
    FUZZ_CHECK(why == kBadSignature || why == "malformed display name");
  }
  return 0;
}
