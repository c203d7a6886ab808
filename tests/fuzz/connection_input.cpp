// The connection editor's object and its normalisation: what is stored is trimmed, in range, and
// normalises to itself; the forwards it stores read back as the cleaned ones.
#include <optional>

#include "check.hpp"
#include "core/app_error.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "forwards/forwards.hpp"
#include "records/connection_input.hpp"

using namespace spindlecrest;

// Input that is refused with an expected error ends the run quietly with 0. Whatever is accepted
// must meet the checks on the result and then survive a second normalisation unchanged.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = sc_test::as_text(data, size);
  ConnectionInput input;
  try {
    // Broken JSON arrives as an AppError of kind Json, a wrong shape as JsonShapeError. Any other
    // exception escapes and stops the run.
    from_json(parse_json_strict(text), input);
  } catch (const AppError& e) {
    FUZZ_CHECK(e.kind() == ErrorKind::Json);
    return 0;
  } catch (const JsonShapeError&) {
    return 0;
  }
  std::optional<NormalisedConnection> out;
  try {
    out = normalise_connection_input(input);
  } catch (const AppError& e) {
    FUZZ_CHECK(e.kind() == ErrorKind::Validation || e.kind() == ErrorKind::Json);
    return 0;
  }
  FUZZ_CHECK(!out->host.empty() && trimmed(out->host) == out->host);
  FUZZ_CHECK(!out->name.empty() && trimmed(out->name) == out->name);
  FUZZ_CHECK(out->port >= 1 && out->port <= 65535);
  // A missing username is fine, but a present one is never empty.
  FUZZ_CHECK(!out->username || (!out->username->empty() && trimmed(*out->username) == *out->username));
  // Notes are kept as entered, without trimming.
  FUZZ_CHECK(out->notes == input.notes);
  FUZZ_CHECK(out->port_forwards.has_value() == input.port_forwards.has_value());

  // The stored form, entered again, is stored unchanged.
  ConnectionInput again;
  again.name = out->name;
  again.host = out->host;
  again.port = out->port;
  again.username = out->username;
  again.notes = out->notes;
  if (out->port_forwards) {
    const auto stored = deserialize_port_forwards(*out->port_forwards);
    FUZZ_CHECK(stored.size() == input.port_forwards->size());
    // Stored forwards are already clean, so validating one must return it as it is.
    for (const auto& f : stored) FUZZ_CHECK(validate_forward(f) == f);
    again.port_forwards = stored;
  }
  // Stands outside any try block: if the stored form were refused, the exception would leave the
  // target and count as a failure.
  const auto second = normalise_connection_input(again);
  FUZZ_CHECK(second.name == out->name && second.host == out->host && second.port == out->port);
  FUZZ_CHECK(second.username == out->username && second.notes == out->notes);
  FUZZ_CHECK(second.port_forwards == out->port_forwards);
  return 0;
}
