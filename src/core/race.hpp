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

// Runs `a` and `b` together and returns the result of the first to finish (index 0 or 1 of the
// variant); the other is cancelled and awaited. Both run on a strand of their own: the parallel wait
// registers its cancellation handler in the waiter's slot after starting the two, so on the
// multi-threaded runtime a quick finish would resume the waiter on another thread while that
// registration is still writing the slot.
template <class A, class B>
Task<race_detail::Result<A, B>> first_of(Task<A> a, Task<B> b) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto raced = race_detail::first_of_here(std::move(a), std::move(b));
  co_return co_await asio::co_spawn(strand, std::move(raced), asio::use_awaitable);
}

}  // namespace spindlecrest
