/*
 * Shares a small set of detached threads, each running one io_context, among the endpoints of the
 * process. Constructing an EndpointThread picks or starts a loop and counts itself on it, and
 * destroying it only takes that count back, so the loop runs on and can be handed out again. The
 * list of loops and their counts are shared state, touched only under the one mutex.
 */
#include "p2p/endpoint_thread.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>

#include "core/runtime.hpp"

namespace spindlecrest::p2p {

namespace {
constexpr std::size_t kMaxLoops = 8;
}

struct EndpointThread::Loop {
  // A concurrency hint of 1 lets work posted from the thread itself skip the shared queue and
  // its wake-up.
  asio::io_context io{1};
  // Keeps run() from returning while no work is queued. It is built from io, so it must be
  // declared after it.
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  std::size_t endpoints = 0;

  explicit Loop(std::size_t index) {
    std::thread([this, index] {
      std::string name = "p2p-" + std::to_string(index);
      pthread_setname_np(pthread_self(), name.c_str());
      for (;;) {
        try {
          // An exception from a handler comes out of run(); escaping the thread it would end the
          // process, so it is reported and the loop entered again.
          io.run();
          return;
        } catch (...) {
          report_task_failure("p2p endpoint", std::current_exception());
        }
      }
    }).detach();
  }
};

namespace {

struct Loops {
  std::mutex mutex;
  std::vector<EndpointThread::Loop*> all;
};

// Never destroyed: executors of these loops may be held until the process ends.
Loops& loops() {
  static auto* l = new Loops;
  return *l;
}

}  // namespace

EndpointThread::EndpointThread() {
  auto& l = loops();
  std::lock_guard lock(l.mutex);
  auto least = std::min_element(l.all.begin(), l.all.end(),
                                [](const Loop* a, const Loop* b) { return a->endpoints < b->endpoints; });
  // An idle loop is reused before a new one is started, and a busy one is shared only at the cap:
  // with eight loops holding one endpoint each, a ninth endpoint joins one of them.
  if (least != l.all.end() && ((*least)->endpoints == 0 || l.all.size() >= kMaxLoops)) {
    loop_ = *least;
  } else {
    loop_ = new Loop(l.all.size());
    l.all.push_back(loop_);
  }
  ++loop_->endpoints;
}

EndpointThread::~EndpointThread() {
  std::lock_guard lock(loops().mutex);
  --loop_->endpoints;
}

boost::asio::any_io_executor EndpointThread::executor() const { return loop_->io.get_executor(); }

}  // namespace spindlecrest::p2p
