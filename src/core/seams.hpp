// Points where a test steps into the code to order a race or inject a failure. They exist in
// non-release builds only (SC_TEST_SEAMS); a release build compiles SC_SEAM to nothing.
#pragma once

#ifdef SC_TEST_SEAMS
#include <functional>

namespace spindlecrest::seams {

// Between update_connection's read of the row and its UPDATE.
inline std::function<void()> update_connection_after_read;
// At the start of the op log's flush, with the flush lock held.
inline std::function<void()> flush_started;

}  // namespace spindlecrest::seams

#define SC_SEAM(name)                                                 \
  do {                                                                \
    if (::spindlecrest::seams::name) ::spindlecrest::seams::name(); \
  } while (0)
#else
#define SC_SEAM(name) \
  do {                \
  } while (0)
#endif
