// The program's JSON export file: a refusal is always the one validation error; what the reader
// accepts, written again, is strict JSON that reads back to the same connections (a dynamic
// forward without its destination, as the writer leaves it) and writes to the same text; and the
// page's round trip gives the candidates back unchanged.
#include <vector>

#include "candidate_checks.hpp"
#include "core/app_error.hpp"
#include "import/export_file.hpp"

using namespace spindlecrest;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<ImportCandidate> read;
  try {
    read = read_export_file(sc_test::as_text(data, size));
  } catch (const AppError& e) {
    FUZZ_CHECK(e.kind() == ErrorKind::Validation);
    FUZZ_CHECK(e.text().starts_with("Not a Spindlecrest export file"));
    return 0;
  }
  std::vector<ImportCandidate> expected = read;
  for (auto& c : expected) {
    FUZZ_CHECK(!c.identity_file && !c.duplicate_of);
    for (auto& f : c.port_forwards) {
      if (f.kind != ForwardKind::Dynamic) continue;
      f.dest_host.clear();
      f.dest_port = 0;
    }
  }
  const std::string written = write_export_file(read, 0);
  parse_json_strict(written);
  const auto again = read_export_file(written);
  FUZZ_CHECK(sc_test::candidates_json(again) == sc_test::candidates_json(expected));
  FUZZ_CHECK(write_export_file(again, 0) == written);
  sc_test::check_bridge_round_trip(read);
  return 0;
}
