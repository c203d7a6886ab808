// open_database on an existing, migrated file: the median of 20 opens.
#include <cstdio>

#include "bench_util.hpp"
#include "db/database.hpp"
#include "support/temp_dir.hpp"

using namespace spindlecrest;
using namespace spindlecrest::db;

// Opens and closes the file once untimed, so that it exists before the loop, then times 20 further
// opens; each pool is closed, outside the timed span, before the next open.
int main() {
  sc_test::TempDir dir("sc-bench-open");
  auto file = dir / "spindlecrest.db";
  block_on(block_on(open_database(file))->close());
  std::vector<double> times;
  for (int i = 0; i < 20; ++i) {
    auto started = std::chrono::steady_clock::now();
    auto pool = block_on(open_database(file));
    times.push_back(bench::seconds_since(started));
    block_on(pool->close());
  }
  // With 20 figures, the median is the mean of the tenth and eleventh in order.
  std::printf("open_database on a migrated file: median %.2f ms over %zu opens (min %.2f, max %.2f)\n",
              bench::median(times) * 1000, times.size(), *std::min_element(times.begin(), times.end()) * 1000,
              *std::max_element(times.begin(), times.end()) * 1000);
  Runtime::get().stop();
  return 0;
}
