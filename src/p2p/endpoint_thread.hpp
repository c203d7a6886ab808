// A thread of its own for one endpoint: a single-threaded io_context, so that a packet, its
// acknowledgement and the stream completions it causes are handled where they arrive, with no
// hand-off between threads.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <memory>

namespace spindlecrest::p2p {

class EndpointThread {
 public:
  EndpointThread();
  // The thread ends once nothing is left to run on it; it may still be finishing then.
  ~EndpointThread();
  EndpointThread(const EndpointThread&) = delete;
  EndpointThread& operator=(const EndpointThread&) = delete;

  boost::asio::any_io_executor executor() const;

 private:
  struct Loop;
  std::shared_ptr<Loop> loop_;
};

}  // namespace spindlecrest::p2p
