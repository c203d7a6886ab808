#include "p2p/endpoint_thread.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <thread>

#include <pthread.h>

#include "core/runtime.hpp"

namespace spindlecrest::p2p {

struct EndpointThread::Loop {
  // A concurrency hint of 1 lets work posted from the thread itself skip the shared queue and
  // its wake-up.
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
};

EndpointThread::EndpointThread() : loop_(std::make_shared<Loop>()) {
  // The thread keeps the io_context: it is destroyed there, after the last handler ran, also
  // when that handler released the endpoint.
  std::thread([loop = loop_] {
    pthread_setname_np(pthread_self(), "p2p-endpoint");
    for (;;) {
      try {
        loop->io.run();
        return;
      } catch (...) {
        report_task_failure("p2p endpoint", std::current_exception());
      }
    }
  }).detach();
}

EndpointThread::~EndpointThread() { loop_->guard.reset(); }

boost::asio::any_io_executor EndpointThread::executor() const { return loop_->io.get_executor(); }

}  // namespace spindlecrest::p2p
