#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace bench {

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 == 1 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Runs every measure once a round, for `rounds` rounds, so a drift of the machine's speed falls on
// all of them alike; the median of each, in the measures' order.
inline std::vector<double> medians_in_turn(int rounds, const std::vector<std::function<double()>>& measures) {
  std::vector<std::vector<double>> figures(measures.size());
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t i = 0; i < measures.size(); ++i) figures[i].push_back(measures[i]());
  }
  std::vector<double> out;
  for (const auto& f : figures) out.push_back(median(f));
  return out;
}

inline double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// The machine's load averages (1, 5, 15 minutes), printed beside a figure.
inline std::string load_average() {
  std::ifstream in("/proc/loadavg");
  double a = 0, b = 0, c = 0;
  in >> a >> b >> c;
  char out[64];
  std::snprintf(out, sizeof out, "load average %.2f %.2f %.2f", a, b, c);
  return out;
}

// CPU seconds used by every thread of this process so far; beside wall time it shows what a call
// costs when the machine is busy with other work.
inline double process_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace bench
