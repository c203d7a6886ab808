// The program's own JSON export file, written and read. A connection in it is an ImportCandidate's
// name, host, port, username, tags, notes, jump host (by name, as proxy_jump) and port forwards.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "import/candidate.hpp"

namespace spindlecrest {

// The file's text, indented by two; `exported_at` in Unix milliseconds.
std::string write_export_file(const std::vector<ImportCandidate>& connections, std::int64_t exported_at);

// The file as candidates. Validation "Not a Spindlecrest export file: {}" for text that does not
// read, "Not a Spindlecrest export file" for another format tag.
std::vector<ImportCandidate> read_export_file(std::string_view text);

}  // namespace spindlecrest
