// The owner thread of one libssh session: its job queue, its channels and its tunnels. Used by
// client.cpp and by units that add jobs of their own; everything here runs on the owner thread
// except call(), post() and the constructor.
#pragma once

#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>

#include "core/app_error.hpp"
#include "core/locks.hpp"
#include "core/runtime.hpp"
#include "ssh/client.hpp"

namespace spindlecrest::ssh {

// A FIFO of bytes with a read position.
class ByteQueue {
 public:
  std::size_t size() const { return data_.size() - head_; }
  bool empty() const { return size() == 0; }
  std::span<const std::uint8_t> front() const { return {data_.data() + head_, size()}; }
  void append(std::span<const std::uint8_t> bytes);
  void consume(std::size_t n);
  std::vector<std::uint8_t> take(std::size_t max);
  void swap(ByteQueue& other) noexcept {
    data_.swap(other.data_);
    std::swap(head_, other.head_);
  }

 private:
  std::vector<std::uint8_t> data_;
  std::size_t head_ = 0;
};

// A channel's bounded send queue, shared by the owner and the channel's writer: a write that finds
// room appends here without an owner turn, and the owner takes everything queued at once.
class SendQueue {
 public:
  static constexpr std::size_t kCap = 1024 * 1024;

  // The bound of this queue (kCap unless set).
  void set_cap(std::size_t cap);

  // Appends what fits under the cap; how much that was. `wake` is set when the queue was empty, so
  // the owner may not be looking. Throws AppError Ssh "the channel is closed" once shut.
  std::size_t push(std::span<const std::uint8_t> bytes, bool& wake);
  // Owner side, for a pump that checks the size itself: appends past the cap, also once shut.
  void put(std::span<const std::uint8_t> bytes);
  // Refuses every later push.
  void shut();
  // Owner side: what the owner has taken and not yet sent, or nothing when `sending` is empty
  // and nothing is queued.
  ByteQueue& refill();
  void sent(std::size_t n);
  void drop();
  // Queued or taken and unsent.
  bool empty();
  std::size_t size();

 private:
  std::mutex mutex_;
  ByteQueue queued_;
  bool shut_ = false;
  std::size_t cap_ = kCap;
  // Owner-thread only, but counted under the cap: `sending_bytes_` mirrors its size.
  ByteQueue sending_;
  std::atomic<std::size_t> sending_bytes_{0};
};

// One channel as the owner keeps it.
struct StreamState {
  static constexpr std::size_t kReceiveCap = 2 * 1024 * 1024;

  std::uint64_t id = 0;
  ssh_channel channel = nullptr;
  ssh_channel_callbacks_struct callbacks{};
  ByteQueue received[2];
  // libssh still holds bytes of that stream that the queue had no room for.
  bool holding[2] = {false, false};
  std::shared_ptr<SendQueue> to_send = std::make_shared<SendQueue>();
  bool eof_to_send = false;
  bool eof_sent = false;
  bool close_to_send = false;
  bool close_sent = false;
  // A channel write failed: what is queued was dropped and nothing more is sent.
  bool send_failed = false;
  bool remote_eof = false;
  bool remote_closed = false;
  // The connection went or the channel was closed by us: nothing more happens on it.
  bool dead = false;
  std::optional<std::uint32_t> exit_status;
  // Set while one request waits for its reply; libssh keeps one pending request per channel.
  std::uint64_t request_job = 0;
  // A tunnel: the owner pumps the channel to this end of a socketpair.
  int fd = -1;
  bool fd_eof = false;
  bool fd_failed = false;
  // Our side of the socket is shut for writing.
  bool fd_shut = false;
  // A pumped socket (ChannelStream::pump_socket) instead: its end of data sends only the channel's
  // EOF, and the pump is done once both directions have ended or either failed.
  bool pump = false;
  // Read once without waiting for the poll: bytes sent before the channel opened are there already.
  bool fd_unpolled = false;
  bool pump_done = false;
  // The ChannelStream was dropped; the state goes once the channel is closed.
  bool released = false;
  // Delivery straight from the owner thread (both streams mixed) instead of the receive queues.
  std::function<void(std::span<const std::uint8_t>)> sink;
  // Whether the sink's consumer takes more now, given what waits in `sink_batch`; none: always.
  std::function<bool(std::size_t)> sink_may_take;
  // Data taken for the sink during the owner's turn, handed on in one call at its end (or once it
  // reaches kSinkBatch), so a consumer is not woken once per packet.
  ByteQueue sink_batch;
  static constexpr std::size_t kSinkBatch = 256 * 1024;
  bool sink_batched = true;
  // With a sink that takes everything: the receive window kept at this size (0: libssh's own, at
  // most 1.25 MB), and what the sink has taken since it was last topped up.
  std::uint32_t wide_window = 0;
  std::uint64_t since_widened = 0;

  // True when the sink may take more now (updates the pause).
  bool sink_open();
  void batch_for_sink(std::span<const std::uint8_t> bytes);
  void flush_sink();
};

class Owner : public std::enable_shared_from_this<Owner> {
 public:
  Owner(int fd, std::string host, std::uint16_t port, ClientConfig config);
  ~Owner();
  Owner(const Owner&) = delete;
  Owner& operator=(const Owner&) = delete;

  // Starts the thread; it keeps the owner alive until the connection has ended.
  void start();

  // Runs `step` on the owner until it returns a value (none means "again": re-run on the next
  // wake). What it throws fails the call. A connection that ends first fails it with its reason.
  template <class R>
  Task<R> call(std::function<std::optional<R>(Owner&, std::uint64_t job)> step);

  // Runs `fn` once on the owner; dropped when the connection has ended.
  void post(std::function<void(Owner&)> fn);
  // Makes the owner take a turn soon.
  void wake();

  // Owner-thread state.
  ssh_session session() { return session_; }
  StreamState* stream(std::uint64_t id);
  // A live stream, else AppError Ssh "the channel is closed".
  StreamState& live_stream(std::uint64_t id);
  std::uint64_t add_stream(ssh_channel channel);
  void release_stream(std::uint64_t id);
  bool ready() const { return ready_; }
  // A tunnel to the next hop that its server has not closed yet.
  bool tunnel_open() const;
  void set_ready();
  const std::string& host() const { return host_; }
  std::uint16_t port() const { return port_; }
  const ClientConfig& config() const { return config_; }
  AppError libssh_error() const;
  // Packets received so far: a wait on the server need not ask libssh again before this moves.
  std::uint64_t packets_in() const { return counter_.in_packets; }

  // libssh keeps one global request pending per session and hands its reply to whichever call
  // asks next, so requests go one at a time, in the order their jobs first asked, after a
  // keepalive's reply has come. Runs `send` (one libssh global-request call) for `job` once the
  // slot is its own, again on later turns while it says SSH_AGAIN; none until its reply is in,
  // then libssh's code.
  std::optional<int> global_request(std::uint64_t job, const std::function<int()>& send);
  // Sends a keepalive unless a request holds the slot; its reply is collected by the owner.
  void send_keepalive();

  // Ends the connection: with the disconnect message, silently, or after a failure.
  enum class End { Disconnect, Drop, Failure };
  void end(End how, std::string reason);
  void add_closed_waiter(std::function<void(std::string)> waiter);
  // Any thread: the reason once the connection has failed, from the moment its end begins.
  std::optional<std::string> failure();
  // Called on the owner with each accepted forwarded-tcpip stream and its port.
  void set_forwarded_handler(std::function<void(std::uint64_t id, int port)> handler) {
    forwarded_ = std::move(handler);
  }
  // A descriptor polled for reading beside the session's socket; `readable` runs on the owner
  // when it is. The owner closes it at remove_watch or when the connection ends.
  std::uint64_t add_watch(int fd, std::function<void(Owner&, int fd)> readable);
  void remove_watch(std::uint64_t id);
  // Leaves the descriptor unpolled for a while.
  void quiet_watch(std::uint64_t id, std::chrono::milliseconds pause);
  // Starts a job from the owner thread itself; it runs this turn when added before the jobs do.
  void start_job(std::function<bool(Owner&)> step);

 private:
  struct Job {
    std::uint64_t id = 0;
    std::function<bool(Owner&, std::uint64_t)> step;
    std::function<void(std::exception_ptr)> fail;
    // Drops the step first: what it holds (a handed descriptor) is released before the waiter
    // resumes.
    void fail_with(std::exception_ptr error) {
      step = nullptr;
      fail(std::move(error));
    }
  };
  struct Watch {
    int fd = -1;
    std::function<void(Owner&, int)> readable;
    std::chrono::steady_clock::time_point quiet_until{};
  };
  void enqueue(Job job);
  void run();
  void iterate();
  void service_streams();
  void service_tunnel(StreamState& st, short revents);
  std::size_t write_through(StreamState& st, std::span<const std::uint8_t> bytes);
  void send_queued(StreamState& st);
  void fail_send(StreamState& st);
  void cork();
  void uncork();
  // The socket's SO_RCVLOWAT; false when refused.
  bool set_low_water(int bytes);
  // Sends what the corked socket holds now and corks it again.
  void push();
  // Writes what waits for the pumped sockets and tunnels; true when that lets a stream go on.
  bool write_sockets();
  // The first read of sockets handed over with their channel's opening; true when there were any.
  bool read_opened_sockets();
  // A live channel is pumped to a socket of ours.
  bool feeds_socket() const;
  // Updates `streaming_in_` once per rate window.
  void measure_inflow();
  void end_pump_directions(StreamState& st);
  void resume_stream(StreamState& st);
  std::span<const std::uint8_t> grow_window(StreamState& st, std::uint32_t window);
  // widen_buffer_, at least `size` bytes.
  std::uint8_t* held_buffer(std::uint32_t size);
  void widen_window(StreamState& st);
  // Everything libssh holds of the stream (0 stdout, 1 stderr), in one read.
  std::span<const std::uint8_t> read_held(StreamState& st, int stream);
  void open_window(StreamState& st);
  void flush_sinks();
  void check_keepalive();
  // Collects a keepalive's reply that still holds the global-request slot. True once nothing holds it.
  bool free_global_slot();
  void accept_forwarded();
  void mark_dead(StreamState& st);
  void make_writable_for_disconnect();
  void free_stream(StreamState& st);
  int poll_timeout() const;
  bool ended_now() const { return ended_here_; }
  // Records why libssh dropped the connection, the first time it shows.
  void note_loss();

  std::string host_;
  std::uint16_t port_;
  ClientConfig config_;
  int fd_;
  int wake_fd_ = -1;
  ssh_session session_ = nullptr;
  ssh_event event_ = nullptr;
  bool ready_ = false;
  // Owner-thread view of `ended_`.
  bool ended_here_ = false;
  std::optional<std::string> loss_;

  std::mutex mutex_;
  bool ended_ = false;
  std::string end_reason_;
  std::deque<Job> incoming_;
  std::vector<std::function<void(std::string)>> closed_waiters_;
  std::atomic<std::uint64_t> next_job_{1};

  std::vector<Job> active_;
  std::map<std::uint64_t, std::unique_ptr<StreamState>> streams_;
  // Where a window-widening read puts what libssh still held (normally nothing: never touched), and
  // read_held what a paused sink left there.
  std::unique_ptr<std::uint8_t[]> widen_buffer_;
  std::uint32_t widen_buffer_size_ = 0;
  std::uint64_t next_stream_ = 1;

  // The session socket is corked while the owner is awake: what a turn sends leaves in full
  // segments, and the server reads a turn's packets at once (in two parts when channels opened).
  bool corked_ = false;
  bool cork_refused_ = false;
  // Bytes written to the session socket when it was corked.
  std::uint64_t corked_out_ = 0;
  // Set during a turn: bytes for pumped sockets and tunnels wait in their queues until its end.
  bool sockets_later_ = false;
  ssh_counter_struct counter_{};
  ssh_counter_struct socket_counter_{};
  std::uint64_t seen_packets_ = 0;
  // Packets came in after this turn's jobs ran: the next turn starts without waiting.
  bool look_again_ = false;
  // The server streams fast enough for batched waits; the rate is counted from `inflow_since_`,
  // when the socket had read `inflow_bytes_`.
  bool streaming_in_ = false;
  std::chrono::steady_clock::time_point inflow_since_{};
  std::uint64_t inflow_bytes_ = 0;
  std::chrono::steady_clock::time_point last_rx_;
  int keepalives_unanswered_ = 0;
  enum class Slot { Free, Keepalive, Request };
  Slot slot_ = Slot::Free;
  // Jobs waiting for the slot, first asked first; the front one holds it while Slot::Request.
  std::deque<std::uint64_t> global_queue_;
  std::function<void(std::uint64_t, int)> forwarded_;
  std::map<std::uint64_t, Watch> watches_;
  std::uint64_t next_watch_ = 1;
};

template <class R>
Task<R> Owner::call(std::function<std::optional<R>(Owner&, std::uint64_t)> step) {
  auto init = [self = shared_from_this(), step = std::move(step)](auto handler) mutable {
    auto h = std::make_shared<decltype(handler)>(std::move(handler));
    auto finish = [h](std::exception_ptr error, std::optional<R> value) {
      auto ex = asio::get_associated_executor(*h, Runtime::get().executor());
      asio::post(ex, [h, error, value = std::move(value)]() mutable { (*h)(error, value ? std::move(*value) : R{}); });
    };
    Job job;
    job.step = [step = std::move(step), finish](Owner& o, std::uint64_t id) -> bool {
      try {
        auto value = step(o, id);
        if (!value) return false;
        finish(nullptr, std::move(value));
      } catch (...) {
        finish(std::current_exception(), std::nullopt);
      }
      return true;
    };
    job.fail = [finish](std::exception_ptr error) { finish(error, std::nullopt); };
    self->enqueue(std::move(job));
  };
  return asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, R)>(std::move(init),
                                                                                          asio::use_awaitable);
}

}  // namespace spindlecrest::ssh
