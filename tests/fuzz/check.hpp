// What every fuzz target shares: the entry point libFuzzer calls and a property check that
// stops the run with the input's failure named.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace sc_test {

[[noreturn]] inline void property_failed(const char* what, const char* file, int line) {
  std::fprintf(stderr, "property failed at %s:%d: %s\n", file, line, what);
  std::abort();
}

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace sc_test

#define FUZZ_CHECK(cond) ((cond) ? void(0) : ::sc_test::property_failed(#cond, __FILE__, __LINE__))
