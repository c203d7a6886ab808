// Threads for endpoints: single-threaded io_contexts, so that a packet, its acknowledgement and
// the stream completions it causes are handled where they arrive, with no hand-off between
// threads. At most eight are started, as needed, and like the runtime they are never stopped:
// whatever still holds an executor of one stays valid.
#pragma once

#include <boost/asio/any_io_executor.hpp>

namespace spindlecrest::p2p {

// One endpoint's share of a thread: the one with the fewest endpoints on it.
class EndpointThread {
 public:
  EndpointThread();
  ~EndpointThread();
  EndpointThread(const EndpointThread&) = delete;
  EndpointThread& operator=(const EndpointThread&) = delete;

  boost::asio::any_io_executor executor() const;

  struct Loop;

 private:
  Loop* loop_;
};

}  // namespace spindlecrest::p2p
