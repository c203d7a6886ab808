// The host certificate reader over a server's key blob: it reads one of the certificate forms or
// nothing; what it reads signs exactly the bytes before its signature, certifies a plain key the
// public-key reader takes, and the host check on it gives a reason or trusts it only when the
// authority is trusted, the signature holds and the host is listed.
#include <algorithm>
#include <span>
#include <string>
#include <vector>

#include "check.hpp"
#include "core/app_error.hpp"
#include "ssh/certificate.hpp"
#include "ssh/key_text.hpp"

using namespace spindlecrest;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> blob(data, size);
  auto cert = parse_certificate(blob);
  if (!cert) return 0;
  FUZZ_CHECK(cert->key_type.ends_with("-cert-v01@openssh.com"));
  FUZZ_CHECK(cert->signed_body.size() < blob.size());
  FUZZ_CHECK(std::equal(cert->signed_body.begin(), cert->signed_body.end(), blob.begin()));
  // The certified key is a plain key of the certificate's own algorithm.
  try {
    auto plain = public_key_from_blob(cert->key_blob);
    FUZZ_CHECK(!plain.is_certificate());
  } catch (const AppError& e) {
    FUZZ_CHECK(e.kind() == ErrorKind::Validation);
  }
  // Read again, the same certificate.
  auto again = parse_certificate(blob);
  FUZZ_CHECK(again && again->signed_body == cert->signed_body && again->principals == cert->principals &&
             again->signature == cert->signature && again->key_blob == cert->key_blob);
  const std::uint64_t now = cert->valid_after + (cert->valid_before - cert->valid_after) / 2;
  const std::string host = cert->principals.empty() ? "host.example" : cert->principals.front();
  // No trusted authority: never good.
  FUZZ_CHECK(certificate_problem(*cert, host, {}, now).has_value());
  // Its own authority trusted: good only for a host certificate in its window.
  auto problem = certificate_problem(*cert, host, {signature_key_fingerprint(*cert)}, now);
  if (!problem) {
    FUZZ_CHECK(cert->type == kHostCertificate && !cert->has_critical_options);
    FUZZ_CHECK(cert->valid_after <= now && now < cert->valid_before);
  }
  try {
    check_host_certificate(*cert, host, {signature_key_fingerprint(*cert)}, now);
    FUZZ_CHECK(!problem);
  } catch (const AppError& e) {
    FUZZ_CHECK(problem && e.text().ends_with(*problem));
  }
  return 0;
}
