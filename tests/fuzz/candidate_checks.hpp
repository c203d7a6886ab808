// What every import reader's candidates must satisfy: the page gets them as JSON and sends them
// back for the import, which must read each one exactly as it was proposed.
#pragma once

#include <string>
#include <vector>

#include "check.hpp"
#include "core/json.hpp"
#include "import/candidate.hpp"

namespace sc_test {

inline spindlecrest::Json candidates_json(const std::vector<spindlecrest::ImportCandidate>& candidates) {
  return spindlecrest::Json(candidates);
}

// Dumped as a result is, read back as the import request reads it.
inline void check_bridge_round_trip(const std::vector<spindlecrest::ImportCandidate>& candidates) {
  const spindlecrest::Json sent = candidates_json(candidates);
  const auto back = spindlecrest::parse_json_strict(sent.dump()).get<std::vector<spindlecrest::ImportCandidate>>();
  FUZZ_CHECK(candidates_json(back) == sent);
}

}  // namespace sc_test
