// Waiting for the first of two tasks.
#pragma once

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>

#include <utility>

#include "core/runtime.hpp"

namespace spindlecrest {

namespace race_detail {

using namespace boost::asio::experimental::awaitable_operators;

template <class A, class B>
using Result = typename decltype(std::declval<Task<A>>() || std::declval<Task<B>>())::value_type;

template <class A, class B>
Task<Result<A, B>> first_of_here(Task<A> a, Task<B> b) {
  co_return co_await (std::move(a) || std::move(b));
}

}  // namespace race_detail

// Runs `a` and `b` together and returns the result of the first to finish without an exception
// (index 0 or 1 of the variant); the other is cancelled and awaited. When both fail, the first
// failure is thrown (inside a multiple_exceptions). Both run on a strand of their own: the parallel
// wait cancels the loser from the thread the winner finished on, and registers its own
// cancellation handler only after starting the two, so on the multi-threaded runtime the tasks
// and the wait must not run at the same time.
template <class A, class B>
Task<race_detail::Result<A, B>> first_of(Task<A> a, Task<B> b) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await run_on(strand, race_detail::first_of_here(std::move(a), std::move(b)));
}

}  // namespace spindlecrest
