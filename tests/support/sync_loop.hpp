// A device's sync loop on a strand of its own for as long as the object lives: cancelled, and
// waited for, when it goes.
#pragma once

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <future>
#include <memory>

#include "core/runtime.hpp"
#include "net/sync/loop.hpp"

namespace sc_test {

class SyncLoopRun {
 public:
  SyncLoopRun(std::shared_ptr<spindlecrest::p2p::Endpoint> endpoint,
              std::shared_ptr<spindlecrest::net::SyncProtocol> protocol, spindlecrest::net::SyncTimings timings = {}) {
    namespace asio = boost::asio;
    asio::co_spawn(strand_,
                   spindlecrest::net::run_sync_loop(std::move(endpoint), std::move(protocol), std::move(timings)),
                   asio::bind_cancellation_slot(cancel_.slot(), [this](std::exception_ptr) { ended_.set_value(); }));
  }
  ~SyncLoopRun() {
    boost::asio::post(strand_, [this] { cancel_.emit(boost::asio::cancellation_type::terminal); });
    ended_.get_future().wait();
  }
  SyncLoopRun(const SyncLoopRun&) = delete;
  SyncLoopRun& operator=(const SyncLoopRun&) = delete;

 private:
  boost::asio::strand<boost::asio::any_io_executor> strand_ =
      boost::asio::make_strand(spindlecrest::Runtime::get().executor());
  boost::asio::cancellation_signal cancel_;
  std::promise<void> ended_;
};

}  // namespace sc_test
