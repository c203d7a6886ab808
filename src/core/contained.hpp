// A boundary no exception may cross: a GTK signal handler, a main-loop callback.
#pragma once

#include <exception>
#include <string_view>

#include <fmt/format.h>

#include "core/log.hpp"

namespace spindlecrest::log {

// Runs `fn` where no exception may pass: a GTK signal handler, a main-loop callback. Whatever it
// throws stops here and is logged as a panic naming `where`.
template <class F>
void contained(std::string_view where, F&& fn) noexcept {
  try {
    fn();
  } catch (const std::exception& e) {
    panic(fmt::format("{}: {}", where, safe(e.what())));
  } catch (...) {
    panic(fmt::format("{}: unknown exception", where));
  }
}

}  // namespace spindlecrest::log
