#include "support/dispatch.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace sc_test {

namespace {

// How long a call is waited for at most, past the caller's limit: a body still running uses the
// caller's state, which a caller that stopped waiting would free under it.
constexpr std::chrono::minutes kOutlast{10};

}  // namespace

std::future<Answer> dispatch(spindlecrest::Dispatcher& d, std::string name, spindlecrest::Json args) {
  auto r = std::make_shared<PromiseResponder>();
  auto f = r->promise.get_future();
  d.dispatch(spindlecrest::Invocation{std::move(name), std::move(args), r});
  return f;
}

Answer call(spindlecrest::Dispatcher& d, std::string name, spindlecrest::Json args, std::chrono::seconds limit) {
  const std::string what = name;
  auto f = dispatch(d, std::move(name), std::move(args));
  if (f.wait_for(limit) == std::future_status::ready) return f.get();
  std::fprintf(stderr, "still waiting for %s after %lld s\n", what.c_str(), static_cast<long long>(limit.count()));
  if (f.wait_for(kOutlast) == std::future_status::ready) return f.get();
  std::fprintf(stderr, "no answer to %s within %lld min; its body still runs on the test's state, so the suite ends\n",
               what.c_str(), static_cast<long long>(kOutlast.count()));
  std::fflush(stderr);
  std::abort();
}

}  // namespace sc_test
