#include "support/dispatch.hpp"

#include <memory>
#include <stdexcept>

namespace sc_test {

std::future<Answer> dispatch(spindlecrest::Dispatcher& d, std::string name, spindlecrest::Json args) {
  auto r = std::make_shared<PromiseResponder>();
  auto f = r->promise.get_future();
  d.dispatch(spindlecrest::Invocation{std::move(name), std::move(args), r});
  return f;
}

Answer call(spindlecrest::Dispatcher& d, std::string name, spindlecrest::Json args, std::chrono::seconds limit) {
  const std::string what = name;
  auto f = dispatch(d, std::move(name), std::move(args));
  if (f.wait_for(limit) != std::future_status::ready) {
    throw std::runtime_error("no answer to " + what + " within " + std::to_string(limit.count()) + " s");
  }
  return f.get();
}

}  // namespace sc_test
