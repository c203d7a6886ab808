#include "ssh/owner.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "core/log.hpp"

namespace spindlecrest::ssh {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kTunnelChunk = 64 * 1024;
// What a socket read hands to one channel write: two whole data packets of a server that takes
// 32 KiB packets (libssh keeps 10 bytes of each for the header). 64 KiB would add a third packet
// of 20 bytes to every write.
constexpr std::size_t kChannelWrite = 2 * (32 * 1024 - 10);
// libssh's socket read, and how many polls one owner turn makes while they come back full.
constexpr std::uint64_t kLibsshRead = 4096;
constexpr int kPollsPerTurn = 256;
// While the server streams at least kBulkLowWater bytes per kBulkWaitMs (measured over
// kRateWindow), the owner sleeps until kBulkLowWater bytes are in or kBulkWaitMs has passed: the
// server's writes then wake it once per batch instead of once per segment, and every such wake
// costs the sender too. Not while a channel feeds a socket (a hop's tunnel, a forward): the bursts
// would overrun its buffer.
constexpr int kBulkLowWater = 256 * 1024;
constexpr int kBulkWaitMs = 1;
constexpr auto kRateWindow = std::chrono::milliseconds(10);
// While a channel's data waits in libssh for room, the owner looks again this often.
constexpr int kHoldingRetryMs = 20;
// How long a disconnect waits for its socket to take what libssh still holds.
constexpr std::chrono::seconds kDisconnectFlushWait{2};

void set_nonblocking_fd(int fd) {
  int flags = fcntl(fd, F_GETFL, 0);
  if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

int on_data(ssh_session, ssh_channel, void* data, std::uint32_t len, int is_stderr, void* user) {
  auto* st = static_cast<StreamState*>(user);
  int i = is_stderr != 0 ? 1 : 0;
  if (st->sink) {
    if (!st->sink_open()) {
      st->holding[i] = true;
      return 0;
    }
    st->batch_for_sink({static_cast<const std::uint8_t*>(data), len});
    return static_cast<int>(len);
  }
  std::size_t room = StreamState::kReceiveCap - std::min(StreamState::kReceiveCap, st->received[i].size());
  std::size_t take = std::min<std::size_t>(len, room);
  st->received[i].append({static_cast<const std::uint8_t*>(data), take});
  if (take < len) st->holding[i] = true;
  return static_cast<int>(take);
}

void on_eof(ssh_session, ssh_channel, void* user) { static_cast<StreamState*>(user)->remote_eof = true; }

void on_close(ssh_session, ssh_channel, void* user) {
  auto* st = static_cast<StreamState*>(user);
  st->remote_eof = true;
  st->remote_closed = true;
  st->to_send->shut();
}

void on_exit_status(ssh_session, ssh_channel, int status, void* user) {
  static_cast<StreamState*>(user)->exit_status = static_cast<std::uint32_t>(status);
}

}  // namespace

bool StreamState::sink_open() { return !sink_may_take || sink_may_take(sink_batch.size()); }

void StreamState::batch_for_sink(std::span<const std::uint8_t> bytes) {
  since_widened += bytes.size();
  if (!sink_batched) {
    sink(bytes);
    return;
  }
  sink_batch.append(bytes);
  if (sink_batch.size() >= kSinkBatch) flush_sink();
}

void StreamState::flush_sink() {
  if (sink_batch.empty()) return;
  sink(sink_batch.front());
  sink_batch.consume(sink_batch.size());
}

void ByteQueue::append(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  if (head_ > 0 && head_ >= data_.size() / 2) {
    data_.erase(data_.begin(), data_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
  data_.insert(data_.end(), bytes.begin(), bytes.end());
}

void ByteQueue::consume(std::size_t n) {
  head_ += std::min(n, size());
  if (head_ == data_.size()) {
    data_.clear();
    head_ = 0;
  }
}

std::size_t SendQueue::push(std::span<const std::uint8_t> bytes, bool& wake) {
  std::lock_guard lock(mutex_);
  if (shut_) throw AppError::ssh("the channel is closed");
  std::size_t held = queued_.size() + sending_bytes_.load(std::memory_order_relaxed);
  std::size_t n = std::min(bytes.size(), cap_ - std::min(cap_, held));
  wake = n > 0 && queued_.empty();
  queued_.append(bytes.first(n));
  return n;
}

void SendQueue::set_cap(std::size_t cap) {
  std::lock_guard lock(mutex_);
  cap_ = cap;
}

void SendQueue::put(std::span<const std::uint8_t> bytes) {
  std::lock_guard lock(mutex_);
  queued_.append(bytes);
}

void SendQueue::shut() {
  std::lock_guard lock(mutex_);
  shut_ = true;
}

ByteQueue& SendQueue::refill() {
  if (sending_.empty()) {
    std::lock_guard lock(mutex_);
    sending_.swap(queued_);
    sending_bytes_.store(sending_.size(), std::memory_order_relaxed);
  }
  return sending_;
}

void SendQueue::sent(std::size_t n) {
  sending_.consume(n);
  sending_bytes_.store(sending_.size(), std::memory_order_relaxed);
}

void SendQueue::drop() {
  std::lock_guard lock(mutex_);
  queued_.consume(queued_.size());
  sending_.consume(sending_.size());
  sending_bytes_.store(0, std::memory_order_relaxed);
}

bool SendQueue::empty() {
  std::lock_guard lock(mutex_);
  return queued_.empty() && sending_.empty();
}

std::size_t SendQueue::size() {
  std::lock_guard lock(mutex_);
  return queued_.size() + sending_.size();
}

std::vector<std::uint8_t> ByteQueue::take(std::size_t max) {
  auto f = front();
  std::size_t n = std::min(max, f.size());
  std::vector<std::uint8_t> out(f.begin(), f.begin() + static_cast<std::ptrdiff_t>(n));
  consume(n);
  return out;
}

Owner::Owner(int fd, std::string host, std::uint16_t port, ClientConfig config)
    : host_(std::move(host)), port_(port), config_(config), fd_(fd) {
  wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

Owner::~Owner() {
  if (wake_fd_ >= 0) ::close(wake_fd_);
  if (session_ == nullptr && !ended_ && fd_ >= 0) ::close(fd_);
}

void Owner::start() {
  std::thread([self = shared_from_this()] { self->run(); }).detach();
}

void Owner::enqueue(Job job) {
  std::unique_lock lock(mutex_);
  if (ended_) {
    std::string reason = end_reason_.empty() ? "the connection is closed" : end_reason_;
    lock.unlock();
    job.fail_with(std::make_exception_ptr(AppError::ssh(reason)));
    return;
  }
  job.id = next_job_++;
  incoming_.push_back(std::move(job));
  lock.unlock();
  wake();
}

void Owner::wake() {
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
}

void Owner::post(std::function<void(Owner&)> fn) {
  Job job;
  job.step = [fn = std::move(fn)](Owner& o, std::uint64_t) {
    fn(o);
    return true;
  };
  job.fail = [](std::exception_ptr) {};
  enqueue(std::move(job));
}

void Owner::add_closed_waiter(std::function<void(std::string)> waiter) {
  std::unique_lock lock(mutex_);
  if (ended_) {
    std::string reason = end_reason_;
    lock.unlock();
    waiter(reason);
    return;
  }
  closed_waiters_.push_back(std::move(waiter));
}

std::optional<std::string> Owner::failure() {
  std::lock_guard lock(mutex_);
  if (end_reason_.empty()) return std::nullopt;
  return end_reason_;
}

void Owner::note_loss() {
  // libssh closes the socket when it sees it fail; each later send on it replaces the error text
  // with the close's leftover errno ("Resource temporarily unavailable"), so the first text counts.
  if (ready_ && !loss_ && ssh_is_connected(session_) == 0) loss_ = libssh_error().text();
}

AppError Owner::libssh_error() const {
  const char* text = session_ != nullptr ? ssh_get_error(session_) : nullptr;
  if (text == nullptr || *text == '\0') return AppError::ssh("the connection failed");
  return AppError::ssh(text);
}

StreamState* Owner::stream(std::uint64_t id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second.get();
}

StreamState& Owner::live_stream(std::uint64_t id) {
  auto* st = stream(id);
  if (st == nullptr || st->dead) throw AppError::ssh("the channel is closed");
  return *st;
}

std::uint64_t Owner::add_stream(ssh_channel channel) {
  auto st = std::make_unique<StreamState>();
  st->id = next_stream_++;
  st->channel = channel;
  ssh_callbacks_init(&st->callbacks);
  st->callbacks.userdata = st.get();
  st->callbacks.channel_data_function = on_data;
  st->callbacks.channel_eof_function = on_eof;
  st->callbacks.channel_close_function = on_close;
  st->callbacks.channel_exit_status_function = on_exit_status;
  ssh_set_channel_callbacks(channel, &st->callbacks);
  auto id = st->id;
  streams_.emplace(id, std::move(st));
  return id;
}

void Owner::release_stream(std::uint64_t id) {
  auto* st = stream(id);
  if (st == nullptr) return;
  st->released = true;
  st->to_send->shut();
  if (!st->dead) st->close_to_send = true;
}

void Owner::free_stream(StreamState& st) {
  st.flush_sink();
  if (st.channel != nullptr && !st.dead) {
    ssh_remove_channel_callbacks(st.channel, &st.callbacks);
    if (!st.close_sent) ssh_channel_close(st.channel);
    ssh_channel_free(st.channel);
  }
  st.channel = nullptr;
  if (st.fd >= 0) ::close(std::exchange(st.fd, -1));
}

void Owner::mark_dead(StreamState& st) {
  // libssh frees every channel with its session: never touch the pointer again.
  st.dead = true;
  st.to_send->shut();
  st.channel = nullptr;
  if (st.fd >= 0) ::close(std::exchange(st.fd, -1));
}

bool Owner::tunnel_open() const {
  return std::any_of(streams_.begin(), streams_.end(), [](const auto& entry) {
    return !entry.second->dead && !entry.second->pump && entry.second->fd >= 0;
  });
}

void Owner::set_ready() {
  if (ready_) return;
  ready_ = true;
  event_ = ssh_event_new();
  if (event_ != nullptr) ssh_event_add_session(event_, session_);
  last_rx_ = Clock::now();
  seen_packets_ = counter_.in_packets;
}

std::optional<int> Owner::global_request(std::uint64_t job, const std::function<int()>& send) {
  if (std::find(global_queue_.begin(), global_queue_.end(), job) == global_queue_.end()) global_queue_.push_back(job);
  if (global_queue_.front() != job) return std::nullopt;
  if (slot_ == Slot::Keepalive && !free_global_slot()) return std::nullopt;
  int rc = send();
  if (rc == SSH_AGAIN) {
    slot_ = Slot::Request;
    return std::nullopt;
  }
  slot_ = Slot::Free;
  global_queue_.pop_front();
  // The next request goes on the next turn.
  if (!global_queue_.empty()) wake();
  return rc;
}

void Owner::send_keepalive() {
  if (slot_ != Slot::Free) return;
  ssh_send_keepalive(session_);
  // The reply is pending in libssh's one global-request slot until collected.
  slot_ = Slot::Keepalive;
}

bool Owner::free_global_slot() {
  if (slot_ == Slot::Free) return true;
  if (slot_ != Slot::Keepalive) return false;
  // With the keepalive's reply pending, this call sends nothing and only waits on the slot.
  int rc = ssh_channel_cancel_forward(session_, "", 0);
  if (rc == SSH_AGAIN) return false;
  slot_ = Slot::Free;
  return true;
}

void Owner::check_keepalive() {
  if (!ready_) return;
  auto now = Clock::now();
  if (counter_.in_packets != seen_packets_) {
    seen_packets_ = counter_.in_packets;
    last_rx_ = now;
    keepalives_unanswered_ = 0;
  }
  if (slot_ == Slot::Keepalive) free_global_slot();
  if (now - last_rx_ < config_.keepalive_interval) return;
  if (keepalives_unanswered_ >= config_.keepalive_max) {
    end(End::Failure, "Timeout, server " + host_ + " not responding.");
    return;
  }
  keepalives_unanswered_++;
  last_rx_ = now;
  send_keepalive();
}

int Owner::poll_timeout() const {
  if (look_again_) return 0;
  int timeout = 1000;
  if (ready_) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(last_rx_ + config_.keepalive_interval - Clock::now())
            .count();
    timeout = static_cast<int>(std::clamp<long long>(left + 1, 0, timeout));
  }
  for (const auto& [id, st] : streams_) {
    if (!st->dead && (st->holding[0] || st->holding[1])) timeout = std::min(timeout, kHoldingRetryMs);
  }
  auto now = Clock::now();
  for (const auto& [id, w] : watches_) {
    if (w.quiet_until <= now) continue;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(w.quiet_until - now).count();
    timeout = static_cast<int>(std::clamp<long long>(left + 1, 0, timeout));
  }
  return timeout;
}

void Owner::run() {
  session_ = ssh_new();
  if (session_ == nullptr) {
    ::close(fd_);
    end(End::Failure, "could not create an SSH session");
    return;
  }
  ssh_set_blocking(session_, 0);
  ssh_set_counters(session_, &socket_counter_, &counter_);
  set_nonblocking_fd(fd_);
  // libssh sets no-delay only on sockets it opens itself; a tunnel's socket pair refuses it.
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  socket_t sock = fd_;
  ssh_options_set(session_, SSH_OPTIONS_FD, &sock);

  while (!ended_here_) iterate();
  std::vector<std::function<void(std::string)>> waiters;
  {
    std::lock_guard lock(mutex_);
    waiters.swap(closed_waiters_);
  }
  for (auto& w : waiters) w(end_reason_);
}

void Owner::iterate() {
  std::vector<pollfd> fds;
  fds.push_back({wake_fd_, POLLIN, 0});
  if (!streams_.empty() || ready_ || !active_.empty()) {
    short events = POLLIN;
    // Only bytes libssh holds unsent: its own poll flags ask for POLLOUT after every write.
    if ((ssh_get_status(session_) & SSH_WRITE_PENDING) != 0) events |= POLLOUT;
    fds.push_back({fd_, events, 0});
  }
  std::vector<std::uint64_t> tunnel_ids;
  std::size_t first_tunnel = fds.size();
  for (auto& [id, st] : streams_) {
    if (st->fd < 0 || st->dead) continue;
    short events = 0;
    if (!st->fd_eof && st->to_send->size() < SendQueue::kCap) events |= POLLIN;
    if (!st->received[0].empty()) events |= POLLOUT;
    // A socket with nothing to wait for could only wake the poll with its hang-up, again and again.
    if (events == 0) continue;
    fds.push_back({st->fd, events, 0});
    tunnel_ids.push_back(id);
  }
  std::vector<std::uint64_t> watch_ids;
  std::size_t first_watch = fds.size();
  auto now = Clock::now();
  for (auto& [id, w] : watches_) {
    if (w.quiet_until > now) continue;
    fds.push_back({w.fd, POLLIN, 0});
    watch_ids.push_back(id);
  }
  uncork();
  int timeout = poll_timeout();
  bool batched = streaming_in_ && fds.size() > 1 && !feeds_socket() && set_low_water(kBulkLowWater);
  if (batched) timeout = std::min(timeout, kBulkWaitMs);
  ::poll(fds.data(), fds.size(), timeout);
  // libssh's own polls must see every byte.
  if (batched) set_low_water(1);
  // This turn's packets leave together, in two parts when channels opened (see below).
  if (ready_) cork();
  sockets_later_ = true;

  if ((fds[0].revents & POLLIN) != 0) {
    std::uint64_t n = 0;
    [[maybe_unused]] auto r = ::read(wake_fd_, &n, sizeof n);
  }
  {
    std::lock_guard lock(mutex_);
    while (!incoming_.empty()) {
      active_.push_back(std::move(incoming_.front()));
      incoming_.pop_front();
    }
  }
  // Nothing to read or flush: libssh has handled every whole packet it read before.
  // A batched wait that timed out may still leave fewer bytes than the low water waiting.
  bool session_ready = fds.size() > 1 && (fds[1].revents != 0 || batched);
  if (ready_ && event_ != nullptr && session_ready) {
    // libssh reads at most 4 KiB from the socket per poll; while a poll read that much, more may be
    // waiting. Bounded, so jobs and the other channels get their turn.
    for (int i = 0; i < kPollsPerTurn; ++i) {
      auto before = socket_counter_.in_bytes;
      ssh_event_dopoll(event_, 0);
      if (socket_counter_.in_bytes - before < kLibsshRead) break;
    }
    note_loss();
    flush_sinks();
  }
  measure_inflow();

  for (std::size_t i = 0; i < tunnel_ids.size(); ++i) {
    auto* st = stream(tunnel_ids[i]);
    if (st != nullptr && st->fd >= 0) service_tunnel(*st, fds[first_tunnel + i].revents);
  }
  // What a watch starts runs in this turn's jobs.
  for (std::size_t i = 0; i < watch_ids.size(); ++i) {
    if (fds[first_watch + i].revents == 0) continue;
    auto it = watches_.find(watch_ids[i]);
    if (it != watches_.end()) it->second.readable(*this, it->second.fd);
  }

  // Jobs may end the connection; a job added meanwhile waits for the next pass.
  auto packets_before_jobs = counter_.in_packets;
  auto sent_before_jobs = socket_counter_.out_bytes;
  std::vector<Job> jobs;
  jobs.swap(active_);
  for (auto& job : jobs) {
    if (ended_now()) {
      job.fail_with(
          std::make_exception_ptr(AppError::ssh(end_reason_.empty() ? "the connection is closed" : end_reason_)));
      continue;
    }
    if (!job.step(*this, job.id)) active_.push_back(std::move(job));
  }
  if (ended_now()) return;
  // Channel opens and what the sockets of channels just opened held leave now, not after every
  // other stream has been served.
  if (read_opened_sockets() || socket_counter_.out_bytes != sent_before_jobs) push();
  accept_forwarded();
  service_streams();
  // Calls into libssh during jobs and writes may have taken data too.
  flush_sinks();
  // The turn's packets leave before the sockets are written: a reader woken first would hold them up.
  uncork();
  bool written = write_sockets();
  check_keepalive();
  if (ended_now()) return;
  note_loss();
  if (loss_) end(End::Failure, *loss_);
  // libssh reads and handles what has come whenever it writes: a packet taken after the jobs ran
  // (a channel's confirmation, say) leaves nothing on the socket to wake the poll for it.
  look_again_ = written || counter_.in_packets != packets_before_jobs;
}

bool Owner::write_sockets() {
  sockets_later_ = false;
  bool again = false;
  for (auto& [id, st] : streams_) {
    if (st->dead || st->fd < 0 || st->received[0].empty()) continue;
    auto queued = st->received[0].size();
    service_tunnel(*st, 0);
    // What the write lets go on (held data with room to read it, an end to send) is served next turn.
    bool drained = st->fd < 0 || st->received[0].size() < queued;
    bool room = st->received[0].size() <= StreamState::kReceiveCap / 2;
    again = again || (drained && ((room && (st->holding[0] || st->holding[1])) || (st->eof_to_send && !st->eof_sent) ||
                                  (st->close_to_send && !st->close_sent)));
  }
  return again;
}

void Owner::measure_inflow() {
  auto now = Clock::now();
  if (now - inflow_since_ < kRateWindow) return;
  auto bytes = socket_counter_.in_bytes - inflow_bytes_;
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(now - inflow_since_).count();
  streaming_in_ =
      bytes * 1000 >= static_cast<std::uint64_t>(kBulkLowWater) * kBulkWaitMs * static_cast<std::uint64_t>(us);
  inflow_since_ = now;
  inflow_bytes_ = socket_counter_.in_bytes;
}

bool Owner::feeds_socket() const {
  return std::any_of(streams_.begin(), streams_.end(),
                     [](const auto& entry) { return !entry.second->dead && entry.second->fd >= 0; });
}

bool Owner::set_low_water(int bytes) {
  if (fd_ < 0) return false;
  return ::setsockopt(fd_, SOL_SOCKET, SO_RCVLOWAT, &bytes, sizeof bytes) == 0;
}

void Owner::cork() {
  if (corked_ || cork_refused_ || fd_ < 0) return;
  int on = 1;
  // A tunnel's socket pair refuses it.
  if (::setsockopt(fd_, IPPROTO_TCP, TCP_CORK, &on, sizeof on) != 0) {
    cork_refused_ = true;
    return;
  }
  corked_ = true;
  corked_out_ = socket_counter_.out_bytes;
}

void Owner::push() {
  if (!corked_ || socket_counter_.out_bytes == corked_out_) return;
  uncork();
  cork();
}

void Owner::uncork() {
  if (!corked_ || fd_ < 0) return;
  int off = 0;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_CORK, &off, sizeof off);
  corked_ = false;
}

void Owner::flush_sinks() {
  for (auto& [id, st] : streams_) st->flush_sink();
}

void Owner::accept_forwarded() {
  if (!forwarded_ || !ready_) return;
  // Every channel the server has opened since the last turn; none waits.
  for (int i = 0; i < 64; ++i) {
    int port = 0;
    ssh_channel channel = ssh_channel_open_forward_port(session_, 0, &port, nullptr, nullptr);
    if (channel == nullptr) break;
    forwarded_(add_stream(channel), port);
  }
}

std::uint64_t Owner::add_watch(int fd, std::function<void(Owner&, int)> readable) {
  auto id = next_watch_++;
  watches_.emplace(id, Watch{fd, std::move(readable), {}});
  return id;
}

void Owner::remove_watch(std::uint64_t id) {
  auto it = watches_.find(id);
  if (it == watches_.end()) return;
  ::close(it->second.fd);
  watches_.erase(it);
}

void Owner::quiet_watch(std::uint64_t id, std::chrono::milliseconds pause) {
  auto it = watches_.find(id);
  if (it != watches_.end()) it->second.quiet_until = Clock::now() + pause;
}

void Owner::start_job(std::function<bool(Owner&)> step) {
  Job job;
  job.id = next_job_++;
  job.step = [step = std::move(step)](Owner& o, std::uint64_t) { return step(o); };
  job.fail = [](std::exception_ptr) {};
  active_.push_back(std::move(job));
}

std::span<const std::uint8_t> Owner::grow_window(StreamState& st, std::uint32_t window) {
  // A read asking for more than libssh holds and the window allows first grows the window to
  // that size (libssh itself tops it up to 1.25 MB only). What it gives is what libssh still held.
  std::uint8_t* buffer = held_buffer(window);
  int n = ssh_channel_read_timeout(st.channel, buffer, window, 0, 0);
  if (n <= 0) return {};
  return {buffer, static_cast<std::size_t>(n)};
}

std::uint8_t* Owner::held_buffer(std::uint32_t size) {
  if (widen_buffer_size_ < size) {
    widen_buffer_.reset(new std::uint8_t[size]);
    widen_buffer_size_ = size;
  }
  return widen_buffer_.get();
}

void Owner::widen_window(StreamState& st) {
  if (st.wide_window == 0 || st.dead || st.remote_eof || st.remote_closed || !st.sink ||
      st.since_widened < st.wide_window / 4)
    return;
  st.since_widened = 0;
  // With a sink that takes everything nothing waits in libssh, so the read itself gives nothing.
  auto held = grow_window(st, st.wide_window);
  if (!held.empty()) st.batch_for_sink(held);
}

void Owner::open_window(StreamState& st) {
  // libssh opens a channel with a 64,000-byte window and tops it up to kChannelWindow at the first
  // data that comes: a packet of its own, sent before that data reaches the socket. Asked here,
  // the top-up leaves with this turn's first write.
  if (st.dead || st.remote_eof || st.holding[0] || st.holding[1]) return;
  auto held = grow_window(st, kChannelWindow);
  st.received[0].append(held);
}

std::span<const std::uint8_t> Owner::read_held(StreamState& st, int stream) {
  int held = ssh_channel_poll(st.channel, stream);
  if (held <= 0 || st.dead) return {};
  // What a server sent past its window (libssh takes that too) waits for the next turn.
  auto want = std::min(static_cast<std::uint32_t>(held), 2 * kChannelWindow);
  if (want < static_cast<std::uint32_t>(held)) st.holding[stream] = true;
  std::uint8_t* buffer = held_buffer(want);
  int n = ssh_channel_read_nonblocking(st.channel, buffer, want, stream);
  if (n <= 0) return {};
  return {buffer, static_cast<std::size_t>(n)};
}

void Owner::resume_stream(StreamState& st) {
  std::uint8_t buf[kTunnelChunk];
  if (st.sink) {
    for (int i = 0; i < 2; ++i) {
      if (!st.holding[i] || st.dead || !st.sink_open()) continue;
      // Each read tops libssh's window up to its full size whatever libssh still holds, so what it
      // holds is taken in one read: taken piece by piece while the sink fills and stops again, the
      // server would get a new window each time and run further and further ahead.
      st.holding[i] = false;
      auto held = read_held(st, i);
      if (!held.empty()) st.batch_for_sink(held);
    }
    return;
  }
  for (int i = 0; i < 2; ++i) {
    if (st.holding[i] && !st.dead) {
      // Each read tops the window up again whatever libssh still holds, so what it holds is taken
      // in one go: read piece by piece, it would let the server send past the queue's bound.
      int held = ssh_channel_poll(st.channel, i);
      std::size_t room = StreamState::kReceiveCap - std::min(StreamState::kReceiveCap, st.received[i].size());
      if (held > 0 && room < std::min(static_cast<std::size_t>(held), StreamState::kReceiveCap)) continue;
    }
    while (st.holding[i] && !st.dead) {
      std::size_t room = StreamState::kReceiveCap - std::min(StreamState::kReceiveCap, st.received[i].size());
      if (room == 0) break;
      std::size_t want = std::min(room, sizeof buf);
      int n = ssh_channel_read_nonblocking(st.channel, buf, static_cast<std::uint32_t>(want), i);
      if (n > 0) st.received[i].append({buf, static_cast<std::size_t>(n)});
      if (n < static_cast<int>(want)) st.holding[i] = false;
      if (n <= 0) break;
    }
  }
}

void Owner::service_tunnel(StreamState& st, short revents) {
  bool write = (revents & (POLLOUT | POLLERR | POLLHUP)) != 0 || !st.received[0].empty();
  if (write && !sockets_later_) {
    while (!st.received[0].empty()) {
      auto f = st.received[0].front();
      ssize_t n = ::send(st.fd, f.data(), f.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        st.received[0].consume(static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) break;
      // The next hop has gone: what comes for it is dropped. A tunnel still reads what it wrote
      // before it went (its goodbye, say).
      st.fd_failed = true;
      if (st.pump) st.fd_eof = true;
      st.received[0].consume(st.received[0].size());
      break;
    }
  }
  if ((revents & (POLLIN | POLLHUP | POLLERR)) != 0 && !st.fd_eof) {
    std::uint8_t buf[kChannelWrite];
    while (st.to_send->size() < SendQueue::kCap && !st.send_failed) {
      ssize_t n = ::recv(st.fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        std::span<const std::uint8_t> got{buf, static_cast<std::size_t>(n)};
        got = got.subspan(write_through(st, got));
        if (!got.empty()) st.to_send->put(got);
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) break;
      st.fd_eof = true;
      if (n < 0) st.fd_failed = true;
      break;
    }
  }
  if (st.pump) {
    end_pump_directions(st);
    return;
  }
  // The next hop has gone (or its socket failed, and what comes for it is dropped): only EOF, so
  // the server closes the tunnel once the far end has read everything and gone too. A close of
  // ours would let the server drop what it still holds for the far end.
  if (st.fd_eof) st.eof_to_send = true;
  if (st.remote_eof && st.received[0].empty() && !st.holding[0] && !st.fd_shut) {
    ::shutdown(st.fd, SHUT_WR);
    st.fd_shut = true;
  }
  if (st.remote_closed && st.received[0].empty() && !st.holding[0]) {
    ::close(std::exchange(st.fd, -1));
    st.released = true;
    // A disconnect waiting for the tunnel to close looks on the next turn.
    wake();
  }
}

void Owner::end_pump_directions(StreamState& st) {
  if (st.fd_eof) st.eof_to_send = true;
  bool flushed = st.received[0].empty() && !st.holding[0];
  if (st.remote_eof && flushed && !st.fd_shut) {
    ::shutdown(st.fd, SHUT_WR);
    st.fd_shut = true;
  }
  bool done = st.fd_failed || st.close_to_send || (st.remote_closed && flushed) || (st.fd_eof && st.fd_shut);
  if (!done) return;
  ::close(std::exchange(st.fd, -1));
  // Queued bytes still go out before the close.
  st.close_to_send = true;
  st.pump_done = true;
  // The pump's job, when there is one, looks on the next turn.
  if (!st.released) wake();
}

void Owner::fail_send(StreamState& st) {
  log::debug(log::kSsh, "channel write failed: {}", log::safe(libssh_error().text()));
  st.to_send->shut();
  st.to_send->drop();
  st.send_failed = true;
  st.close_to_send = true;
}

void Owner::send_queued(StreamState& st) {
  // Everything queued goes to libssh in one turn, as far as the channel's window allows.
  auto& queue = *st.to_send;
  while (!st.remote_closed && !st.send_failed) {
    auto f = queue.refill().front();
    if (f.empty()) break;
    std::size_t chunk = std::min<std::size_t>(f.size(), kChannelWrite);
    int n = ssh_channel_write(st.channel, f.data(), static_cast<std::uint32_t>(chunk));
    if (n < 0) {
      fail_send(st);
      break;
    }
    if (n == 0) break;
    queue.sent(static_cast<std::size_t>(n));
  }
}

std::size_t Owner::write_through(StreamState& st, std::span<const std::uint8_t> bytes) {
  // Only while nothing read before waits in the queue, so the order holds.
  if (st.dead || st.remote_closed || st.send_failed || st.eof_sent || !st.to_send->empty()) return 0;
  int n = ssh_channel_write(st.channel, bytes.data(), static_cast<std::uint32_t>(bytes.size()));
  if (n < 0) {
    fail_send(st);
    return bytes.size();
  }
  return static_cast<std::size_t>(n);
}

bool Owner::read_opened_sockets() {
  bool any = false;
  for (auto& [id, st] : streams_) {
    if (st->dead || st->fd < 0 || !st->fd_unpolled) continue;
    st->fd_unpolled = false;
    service_tunnel(*st, POLLIN);
    if (st->fd >= 0) open_window(*st);
    any = true;
  }
  return any;
}

void Owner::service_streams() {
  std::vector<std::uint64_t> gone;
  for (auto& [id, stp] : streams_) {
    auto& st = *stp;
    if (st.dead) {
      if (st.released) gone.push_back(id);
      continue;
    }
    send_queued(st);
    auto& queue = *st.to_send;
    bool unsent = !queue.empty();
    if (!unsent && st.eof_to_send && !st.eof_sent && !st.remote_closed) {
      ssh_channel_send_eof(st.channel);
      st.eof_sent = true;
    }
    // Data libssh still holds is read out before our close, which makes libssh refuse every later
    // read: for the stream's reader, or for the socket a pump still writes to.
    bool held = st.holding[0] || st.holding[1];
    bool read_on = !st.released || st.fd >= 0;
    if ((st.close_to_send && !unsent) || (st.remote_closed && (!held || !read_on))) {
      if (!st.close_sent) {
        ssh_channel_close(st.channel);
        st.close_sent = true;
      }
    }
    resume_stream(st);
    widen_window(st);
    // A socket's first read and the window's opening were done by read_opened_sockets.
    if (st.fd >= 0) service_tunnel(st, 0);
    if (st.released && st.fd < 0 && (st.close_sent || st.remote_closed)) gone.push_back(id);
  }
  for (auto id : gone) {
    auto it = streams_.find(id);
    free_stream(*it->second);
    streams_.erase(it);
  }
}

// libssh writes to its socket only when a poll has seen it writable since its last write; other
// packets wait in its buffer, and ssh_disconnect drops that buffer with the message just added.
// So what waits goes out first, and the disconnect message finds the socket known writable.
void Owner::make_writable_for_disconnect() {
  auto until = Clock::now() + kDisconnectFlushWait;
  for (int i = 0; i < 64; ++i) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    pollfd p{fd_, POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(std::max<long long>(left, 0))) <= 0 || p.revents != POLLOUT) return;
    ssh_set_fd_towrite(session_);
    if ((ssh_get_status(session_) & SSH_WRITE_PENDING) == 0) return;
    ssh_blocking_flush(session_, 0);
  }
}

void Owner::end(End how, std::string reason) {
  if (ended_here_) return;
  ended_here_ = true;
  {
    // Known before any channel or tunnel goes: a hop behind this one that ends on its tunnel's
    // close finds this failure, not its own.
    std::lock_guard lock(mutex_);
    end_reason_ = how == End::Failure ? reason : std::string();
  }
  uncork();
  // Before the channels go, so what arrives meanwhile still reaches them.
  if (how == End::Disconnect && session_ != nullptr) make_writable_for_disconnect();
  // Data that arrived before the end still reaches its consumer.
  flush_sinks();
  write_sockets();
  for (auto& [id, w] : watches_) ::close(w.fd);
  watches_.clear();
  for (auto& [id, st] : streams_) {
    if (st->channel != nullptr && !st->dead) ssh_remove_channel_callbacks(st->channel, &st->callbacks);
    mark_dead(*st);
  }
  if (event_ != nullptr) {
    ssh_event_remove_session(event_, session_);
    ssh_event_free(event_);
    event_ = nullptr;
  }
  if (session_ != nullptr) {
    if (how == End::Disconnect) {
      ssh_disconnect(session_);
      ssh_free(session_);
      // After a disconnect libssh leaves a given descriptor open.
      ::close(fd_);
    } else {
      // A bare free closes it.
      ssh_free(session_);
    }
    session_ = nullptr;
  }
  fd_ = -1;
  std::deque<Job> pending;
  {
    std::lock_guard lock(mutex_);
    ended_ = true;
    pending.swap(incoming_);
  }
  auto error = std::make_exception_ptr(AppError::ssh(reason.empty() ? "the connection is closed" : reason));
  for (auto& job : pending) job.fail_with(error);
  // Jobs still active are failed by the loop that runs them, or here when ended from outside it.
  for (auto& job : active_) job.fail_with(error);
  active_.clear();
}

}  // namespace spindlecrest::ssh
