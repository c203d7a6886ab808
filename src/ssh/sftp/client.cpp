/*
 * Turns SFTP calls into numbered request packets and pairs each reply with the coroutine that
 * awaits it. A request gets an id in send, is registered by enqueue and leaves straight through
 * the stream or by way of the outbox and its writer task. Bytes coming back pass through take,
 * which frames them, and dispatch, which completes the matching Pending. The reader, writer and
 * timer tasks share one Core with the callers, and its mutex guards the tables, the outbox and the
 * framer. Whichever side fails first calls end, which fails what is still waiting and closes the
 * stream.
 */
#include "ssh/sftp/client.hpp"

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/app_error.hpp"
#include "ssh/client.hpp"

namespace spindlecrest::ssh::sftp {

using Clock = std::chrono::steady_clock;

// Requests up to this size are joined into one stream write.
constexpr std::size_t kWriteBatch = 64 * 1024;
// A channel's send queue under a client.
constexpr std::size_t kChannelSendCap = 8 * 1024 * 1024;
// The receive window of a client's channel.
constexpr std::uint32_t kChannelReceiveWindow = 4 * 1024 * 1024;

// The base class is initialised first, so it copies the explanation before the last member moves
// it away; what() and explanation() therefore give the same text.
SftpError::SftpError(Kind kind, std::string explanation, std::uint32_t code, std::string message)
    : std::runtime_error(explanation),
      kind_(kind),
      code_(code),
      message_(std::move(message)),
      explanation_(std::move(explanation)) {}

namespace {

class ChannelByteStream : public ByteStream {
 public:
  // The send queue holds a whole write window and the requests beside it, so writes seldom wait
  // for the owner; what does not fit waits in the client's outbox.
  explicit ChannelByteStream(std::shared_ptr<ChannelStream> ch) : ch_(std::move(ch)) {
    // Raised at construction, before the client's first request can reach the channel.
    ch_->set_send_cap(kChannelSendCap);
  }
  Task<std::vector<std::uint8_t>> read_some(std::size_t max) override { return ch_->read_some(max); }
  Task<void> write(std::vector<std::uint8_t> bytes) override { return ch_->write(std::move(bytes)); }
  Task<void> close() override { return ch_->close(); }
  // Replies are framed on the owner thread as they are decrypted: no owner call per read.
  Task<bool> deliver_all(std::function<void(std::span<const std::uint8_t>)> sink) override {
    // The sink is installed before the window grows, and the call then stays suspended until
    // delivery has ended. A failure in any of the three steps propagates to read_loop, which makes
    // it the reason the client ends.
    std::function<bool(std::size_t)> unbounded;
    auto installed = ch_->deliver_to(std::move(sink), std::move(unbounded), false);
    co_await std::move(installed);
    // Replies are bounded by the requests in flight; the window need not bound them too.
    auto widened = ch_->widen_window(kChannelReceiveWindow);
    co_await std::move(widened);
    auto ended = ch_->wait_delivered();
    co_await std::move(ended);
    co_return true;
  }
  std::size_t write_now(std::span<const std::uint8_t> bytes) override { return ch_->write_now(bytes); }

 private:
  std::shared_ptr<ChannelStream> ch_;
};

SftpError closed_error() { return SftpError(SftpError::Closed, "the SFTP channel is closed"); }

// Turns a stream's failure into an SftpError so that waiting requests see one error type. It
// rethrows to learn the type. SftpError has to be caught first: it is itself a std::exception, and
// the last branch would otherwise rewrap it as Io and lose its kind and code.
std::exception_ptr as_io(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const SftpError&) {
    return e;
  } catch (const AppError& a) {
    return std::make_exception_ptr(SftpError(SftpError::Io, a.text()));
  } catch (const std::exception& x) {
    return std::make_exception_ptr(SftpError(SftpError::Io, x.what()));
  }
}

// Reads of a reply's fields that break the protocol end nothing but that request.
template <class F>
auto parsed(F f) -> decltype(f()) {
  // An SftpError thrown inside f, such as a status failure, passes through unchanged; just the
  // ProtocolError of a malformed field is translated.
  try {
    return f();
  } catch (const ProtocolError& e) {
    throw SftpError(SftpError::Protocol, e.what());
  }
}

}  // namespace

// The default for a stream without push mode: false sends read_loop to its read_some loop.
Task<bool> ByteStream::deliver_all(std::function<void(std::span<const std::uint8_t>)>) { co_return false; }

// Taking nothing is a valid answer: enqueue then queues the whole packet for the writer task.
std::size_t ByteStream::write_now(std::span<const std::uint8_t>) { return 0; }

std::unique_ptr<ByteStream> channel_byte_stream(std::shared_ptr<ChannelStream> channel) {
  return std::make_unique<ChannelByteStream>(std::move(channel));
}

// A one-shot meeting point between the side that finishes a request and the side that awaits it,
// in whichever order they arrive. The first complete wins and later ones are ignored, so a reply
// racing with a time-out or with the client's end cannot resume the waiter twice.
class Pending {
 public:
  using Handler = std::function<void(std::exception_ptr, Reply)>;

  // Whoever comes first of the reply, the time-out and the end of the client.
  void complete(std::exception_ptr error, Reply reply) {
    Handler h;
    {
      std::lock_guard lock(mutex_);
      if (done_) return;
      done_ = true;
      error_ = error;
      reply_ = std::move(reply);
      h = std::move(waiter_);
    }
    // Called after the lock is released, so the handler is free to use this object. Once done_ is
    // set the result is not written again by another complete, which is why it can be read here
    // without the lock.
    if (h) h(error_, std::move(reply_));
  }
  // Stores the handler for complete to call, or calls it at once when the result is already in.
  // Testing done_ under the lock closes the gap in which a reply could arrive between the check
  // and the registration.
  void on_done(Handler h) {
    {
      std::lock_guard lock(mutex_);
      if (!done_) {
        waiter_ = std::move(h);
        return;
      }
    }
    h(error_, std::move(reply_));
  }
  // The reply when it is already in and nobody waits for it (its failure is thrown).
  std::optional<Reply> take_done() {
    std::lock_guard lock(mutex_);
    if (!done_ || waiter_) return std::nullopt;
    if (error_) std::rethrow_exception(error_);
    // Moves the reply out, so a second call would not get its contents again.
    return std::move(reply_);
  }

  // Set by enqueue before the request enters the table, then compared by sweep_loop under the
  // core's mutex.
  Clock::time_point deadline;

 private:
  std::mutex mutex_;
  bool done_ = false;
  std::exception_ptr error_;
  Reply reply_;
  Handler waiter_;
};

struct SftpClient::Core : std::enable_shared_from_this<Core> {
  std::unique_ptr<ByteStream> stream;
  // Not recursive: end and dispatch lock it themselves, so they must be called with it released.
  // Waiters are likewise completed after it is released, except in enqueue, where the new Pending
  // cannot have a handler yet.
  std::mutex mutex;
  bool ended = false;
  std::map<std::uint32_t, std::shared_ptr<Pending>> pending;
  // The handshake's request is kept apart from the table because a version packet carries no id to
  // look up.
  std::shared_ptr<Pending> version;
  std::uint32_t next_id = 1;
  std::chrono::milliseconds timeout{10000};
  std::deque<std::vector<std::uint8_t>> outbox;
  // True from the moment a writer task is needed until it finds the outbox empty. It keeps a
  // second writer from starting and write_now from overtaking queued bytes.
  bool writing = false;
  PacketFramer framer{kMinPacketLimit};

  // Ends the client once; later calls return without effect, so the first error is the one the
  // waiting requests receive. The tables are emptied under the lock and the requests completed
  // outside it.
  void end(std::exception_ptr error) {
    std::map<std::uint32_t, std::shared_ptr<Pending>> failed;
    std::shared_ptr<Pending> v;
    {
      std::lock_guard lock(mutex);
      if (ended) return;
      ended = true;
      failed.swap(pending);
      v = std::move(version);
      outbox.clear();
    }
    for (auto& [id, p] : failed) p->complete(error, {});
    if (v) v->complete(error, {});
    // The close runs as a task of its own, because end is also called from a destructor and from
    // plain functions that cannot await. The task's shared pointer keeps the core and its stream
    // alive until the close is over.
    spawn_task("sftp close", close_stream(shared_from_this()));
  }

  static Task<void> close_stream(std::shared_ptr<Core> self) {
    try {
      // By now the requests have had their answer, so a failed close has nobody left to report to.
      co_await self->stream->close();
    } catch (...) {
    }
  }

  // Registers the request before any byte leaves, so that even an immediate reply finds its entry.
  // Failures are not thrown from here: they reach the caller through the returned Pending.
  std::shared_ptr<Pending> enqueue(std::uint32_t id, std::vector<std::uint8_t> packet, bool is_version) {
    auto p = std::make_shared<Pending>();
    bool start_writer = false;
    std::exception_ptr failed;
    {
      std::lock_guard lock(mutex);
      if (ended) {
        // What ended the client went to the requests then in flight; later ones hear it is closed.
        p->complete(std::make_exception_ptr(closed_error()), {});
        return p;
      }
      p->deadline = Clock::now() + timeout;
      if (is_version) {
        version = p;
      } else {
        pending[id] = p;
      }
      // Straight into the stream while nothing waits before it; the writer task takes the rest.
      std::size_t sent = 0;
      // The mutex is held across write_now, which keeps packets from different threads whole and
      // in order in the stream.
      if (!writing) {
        try {
          sent = stream->write_now(packet);
        } catch (...) {
          failed = as_io(std::current_exception());
        }
      }
      if (!failed && sent < packet.size()) {
        // Just the unsent tail is queued. If 300 of 1,000 bytes went out, the remaining 700 go to
        // the front of an empty outbox, and writing stops later packets from slipping in between.
        if (sent > 0) packet.erase(packet.begin(), packet.begin() + static_cast<std::ptrdiff_t>(sent));
        outbox.push_back(std::move(packet));
        if (!writing) writing = start_writer = true;
      }
    }
    // Done after the lock is released because end takes it again. This request is already
    // registered, so end fails it together with the others.
    if (failed) end(failed);
    if (start_writer) spawn_task("sftp writer", write_loop(shared_from_this()));
    return p;
  }

  // Drains the outbox one batch at a time and exits when it is empty. Packets of 40,000, 20,000
  // and 10,000 bytes go out as one write of 60,000 and one of 10,000, since all three together
  // would exceed 65,536. A first packet above that size is still taken, alone.
  static Task<void> write_loop(std::shared_ptr<Core> self) {
    for (;;) {
      std::vector<std::uint8_t> batch;
      {
        std::lock_guard lock(self->mutex);
        // Small requests go out together; a large one alone, uncopied.
        while (!self->outbox.empty() && (batch.empty() || batch.size() + self->outbox.front().size() <= kWriteBatch)) {
          auto& front = self->outbox.front();
          if (batch.empty()) {
            batch = std::move(front);
          } else {
            batch.insert(batch.end(), front.begin(), front.end());
          }
          self->outbox.pop_front();
        }
        if (batch.empty()) {
          // Cleared under the same lock that saw the outbox empty. A request queued a moment later
          // therefore sees false and starts a new writer instead of being left behind.
          self->writing = false;
          co_return;
        }
      }
      // The error is carried out of the handler in a variable, so that end runs after the catch
      // block has finished.
      std::exception_ptr error;
      try {
        co_await self->stream->write(std::move(batch));
      } catch (...) {
        error = as_io(std::current_exception());
      }
      if (error) {
        self->end(error);
        std::lock_guard lock(self->mutex);
        self->writing = false;
        co_return;
      }
    }
  }

  // Completes the request a packet belongs to. The ProtocolErrors thrown here are caught by take
  // and end the whole client, because a stream with a stray version or a missing id can no longer
  // be matched to requests.
  void dispatch(std::vector<std::uint8_t> body) {
    std::uint8_t type = body[0];
    std::shared_ptr<Pending> p;
    if (type == kVersion) {
      std::lock_guard lock(mutex);
      p = std::move(version);
      if (!p) throw ProtocolError("the server sent an unexpected version packet");
    } else {
      if (body.size() < 5) throw ProtocolError("the server sent a reply without an id");
      // The id is big-endian: the bytes 0, 0, 1, 2 give 258.
      std::uint32_t id =
          (std::uint32_t{body[1]} << 24) | (std::uint32_t{body[2]} << 16) | (std::uint32_t{body[3]} << 8) | body[4];
      std::lock_guard lock(mutex);
      auto it = pending.find(id);
      // A reply after its request timed out is dropped.
      if (it == pending.end()) return;
      p = std::move(it->second);
      pending.erase(it);
    }
    Reply r;
    r.type = type;
    // Four zero bytes stand in for the id a version packet lacks, because Reply::reader skips the
    // type and four more bytes. A body of 2, 0, 0, 0, 3 becomes 2, 0, 0, 0, 0, 0, 0, 0, 3, and the
    // reader starts at the version number.
    if (type == kVersion) body.insert(body.begin() + 1, 4, 0);
    r.body = std::move(body);
    p->complete(nullptr, std::move(r));
  }

  // Frames and dispatches what the stream gave; a protocol fault ends the client. False once ended.
  bool take(std::span<const std::uint8_t> bytes) {
    std::vector<std::vector<std::uint8_t>> bodies;
    std::exception_ptr fault;
    {
      // Framing needs the lock because start changes the framer's limit while the reader task
      // runs. Dispatching waits until it is released, since dispatch locks it per packet.
      std::lock_guard lock(mutex);
      if (ended) return false;
      framer.feed(bytes);
      try {
        while (auto body = framer.next()) bodies.push_back(std::move(*body));
      } catch (const ProtocolError& e) {
        fault = std::make_exception_ptr(SftpError(SftpError::Protocol, e.what()));
      }
    }
    try {
      // Packets framed before a fault are still delivered, so requests already answered get their
      // replies and not the error.
      for (auto& body : bodies) dispatch(std::move(body));
    } catch (const ProtocolError& e) {
      // A framing fault found earlier is kept in preference to one from dispatching.
      if (!fault) fault = std::make_exception_ptr(SftpError(SftpError::Protocol, e.what()));
    }
    if (fault) end(fault);
    return !fault;
  }

  // Feeds take until the stream ends, then ends the client. This task holds the core, so dropping
  // the last SftpClient does not free it by itself; the destructor has to call end.
  static Task<void> read_loop(std::shared_ptr<Core> self) {
    std::exception_ptr error;
    try {
      // The sink holds a weak pointer because the stream belongs to the core: a strong one kept by
      // the stream would make the two own each other.
      std::function<void(std::span<const std::uint8_t>)> sink = [weak = std::weak_ptr<Core>(self)](auto bytes) {
        if (auto core = weak.lock()) core->take(bytes);
      };
      auto pushed = self->stream->deliver_all(std::move(sink));
      if (!co_await std::move(pushed)) {
        for (;;) {
          auto chunk = co_await self->stream->read_some(2 * 1024 * 1024);
          // An empty chunk is the stream's end; false from take means the client has already
          // ended.
          if (chunk.empty() || !self->take(chunk)) break;
        }
      }
    } catch (...) {
      error = as_io(std::current_exception());
    }
    // A stream that simply ends also fails the requests in flight, as closed. After a protocol
    // fault this call does nothing, because take has already ended the client with the precise
    // error.
    self->end(error ? error : std::make_exception_ptr(closed_error()));
  }

  // Fails the requests whose deadline has passed.
  static Task<void> sweep_loop(std::weak_ptr<Core> weak) {
    asio::steady_timer timer(Runtime::get().executor());
    for (;;) {
      timer.expires_after(std::chrono::milliseconds(50));
      co_await timer.async_wait(asio::use_awaitable);
      auto self = weak.lock();
      if (!self) co_return;
      std::vector<std::shared_ptr<Pending>> late;
      auto now = Clock::now();
      {
        std::lock_guard lock(self->mutex);
        if (self->ended) co_return;
        for (auto it = self->pending.begin(); it != self->pending.end();) {
          if (it->second->deadline <= now) {
            // Removing the entry is what makes dispatch drop a late reply. A time-out fails that
            // one request and leaves the client running.
            late.push_back(std::move(it->second));
            it = self->pending.erase(it);
          } else {
            ++it;
          }
        }
        if (self->version && self->version->deadline <= now) late.push_back(std::move(self->version));
      }
      for (auto& p : late) p->complete(std::make_exception_ptr(SftpError(SftpError::Timeout, "timed out")), {});
    }
  }
};

// Suspends the caller until the request is completed. A reply that arrives between take_done and
// the registration is not lost, because on_done then calls the handler directly.
Task<Reply> SftpClient::wait(std::shared_ptr<Pending> pending) {
  // Already in: no trip through the scheduler.
  if (auto reply = pending->take_done()) co_return std::move(*reply);
  auto init = [pending](auto handler) {
    // The handler of an awaiting coroutine can only be moved, while std::function requires
    // something copyable, so it is shared through a pointer.
    auto h = std::make_shared<decltype(handler)>(std::move(handler));
    pending->on_done([h](std::exception_ptr e, Reply r) {
      auto ex = asio::get_associated_executor(*h, Runtime::get().executor());
      // Posted rather than called, so the coroutine resumes on its own executor and not inside the
      // reader, timer or end call that completed the request.
      asio::post(ex, [h, e, r = std::move(r)]() mutable { (*h)(e, std::move(r)); });
    });
  };
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, Reply)>(
      std::move(init), asio::use_awaitable);
}

std::optional<Reply> SftpClient::take_done(const std::shared_ptr<Pending>& pending) { return pending->take_done(); }

// The id is reserved under the lock but the packet is built without it, so concurrent requests may
// leave out of id order; replies are matched by id, so this does no harm. On an ended client the
// returned Pending has already failed.
std::shared_ptr<Pending> SftpClient::send(std::uint8_t type, const std::function<void(PacketWriter&)>& fields) {
  std::uint32_t id;
  {
    std::lock_guard lock(core_->mutex);
    id = core_->next_id++;
    // After 4,294,967,295 the counter wraps to 0 and is moved on to 1.
    if (core_->next_id == 0) core_->next_id = 1;
  }
  PacketWriter w(type);
  w.u32(id);
  fields(w);
  return core_->enqueue(id, w.finish(), false);
}

// The reader and timer run before the first packet is sent, so the version reply can be received
// and timed out. If a step throws, the client object is destroyed on the way out, and its
// destructor ends the core and closes the stream.
Task<std::shared_ptr<SftpClient>> SftpClient::start(std::unique_ptr<ByteStream> stream,
                                                    std::chrono::milliseconds handshake_timeout) {
  auto core = std::make_shared<Core>();
  core->stream = std::move(stream);
  core->timeout = handshake_timeout;
  std::shared_ptr<SftpClient> client(new SftpClient(core));
  spawn_task("sftp reader", Core::read_loop(core));
  spawn_task("sftp timer", Core::sweep_loop(core));

  // INIT carries the protocol version where other requests carry their id, so it is built here and
  // not through send.
  auto init = PacketWriter(kInit).u32(3);
  auto reply = co_await wait(core->enqueue(0, init.finish(), true));
  auto version = parsed([&] {
    auto r = reply.reader();
    return parse_version(r);
  });
  if (version.version != 3) {
    throw SftpError(SftpError::Protocol, "the server speaks SFTP version " + std::to_string(version.version));
  }
  bool limits = false;
  for (const auto& [name, data] : version.extensions) {
    // An extension counts just when its data is exactly "1"; another revision is treated as
    // absent.
    if (name == "limits@openssh.com" && data == "1") limits = true;
    if (name == "posix-rename@openssh.com" && data == "1") client->posix_rename_ = true;
    if (name == "fsync@openssh.com" && data == "1") client->fsync_ = true;
  }
  if (limits) {
    auto limits_sent = client->send(kExtended, [](PacketWriter& w) { w.string("limits@openssh.com"); });
    auto lr = co_await wait(std::move(limits_sent));
    if (lr.type != kExtendedReply) throw SftpError(SftpError::Unexpected, "unexpected packet");
    auto server = parsed([&] {
      auto rd = lr.reader();
      return parse_limits(rd);
    });
    auto chunk = [](std::uint64_t max) {
      // Zero is read as no limit from the server. Thus 0 and 1,000,000 both give 261,120, while
      // 32,768 stays as it is.
      return max == 0 ? kMaxChunk : static_cast<std::uint32_t>(std::min<std::uint64_t>(max, kMaxChunk));
    };
    Limits l;
    l.max_packet = server.max_packet;
    l.max_read = chunk(server.max_read);
    l.max_write = chunk(server.max_write);
    client->limits_ = l;
    // Keeps the bound between 257 KiB and 16 MiB: an announced 0 gives 257 KiB and an announced 64
    // MiB gives 16 MiB.
    std::size_t cap = std::max<std::size_t>(kMinPacketLimit, std::min<std::uint64_t>(l.max_packet, kMaxPacketCeiling));
    std::lock_guard lock(core->mutex);
    core->framer.set_max_packet(cap);
  }
  co_return client;
}

SftpClient::~SftpClient() { core_->end(std::make_exception_ptr(closed_error())); }

// Applies to requests sent from now on, since each deadline is fixed in enqueue. Until this is
// called, the handshake's time-out stays in force.
void SftpClient::set_timeout(std::chrono::milliseconds timeout) {
  std::lock_guard lock(core_->mutex);
  core_->timeout = timeout;
}

std::uint32_t SftpClient::read_chunk() const { return std::max<std::uint32_t>(limits_.max_read, 1); }
std::uint32_t SftpClient::write_chunk() const { return std::max<std::uint32_t>(limits_.max_write, 1); }

void SftpClient::close() { core_->end(std::make_exception_ptr(closed_error())); }

bool SftpClient::closed() const {
  std::lock_guard lock(core_->mutex);
  return core_->ended;
}

// Builds the error for any status, OK included, so callers check the code themselves where OK or
// end-of-file is a normal answer. A malformed status throws a Protocol error instead.
SftpError status_error(const Reply& reply) {
  StatusFields status;
  try {
    auto r = reply.reader();
    status = parse_status(r);
  } catch (const ProtocolError& e) {
    throw SftpError(SftpError::Protocol, e.what());
  }
  std::string explanation = status_name(status.code);
  if (!status.message.empty()) explanation += ": " + status.message;
  return SftpError(SftpError::Status, explanation, status.code, std::move(status.message));
}

void expect_ok(const Reply& reply) {
  if (reply.type != kStatus) throw SftpError(SftpError::Unexpected, "unexpected packet");
  auto e = status_error(reply);
  if (e.code() != kOk) throw e;
}

namespace {

auto path_field(const std::string& path) {
  // Holds the path by reference, which suffices because send runs the writer before it returns.
  // Handles are written with it too, as both are plain strings in the packet.
  return [&path](PacketWriter& w) { w.string(path); };
}

Attributes expect_attrs(const Reply& reply) {
  // A status here means there are no attributes, so it is thrown whatever its code.
  if (reply.type == kStatus) throw status_error(reply);
  if (reply.type != kAttrs) throw SftpError(SftpError::Unexpected, "unexpected packet");
  auto r = reply.reader();
  return r.attrs();
}

std::string expect_handle(const Reply& reply) {
  if (reply.type == kStatus) throw status_error(reply);
  if (reply.type != kHandle) throw SftpError(SftpError::Unexpected, "unexpected packet");
  auto r = reply.reader();
  return r.string();
}

}  // namespace

Task<std::string> SftpClient::realpath(std::string path) {
  auto reply_sent = send(kRealpath, path_field(path));
  auto reply = co_await wait(std::move(reply_sent));
  co_return parsed([&] {
    if (reply.type == kStatus) throw status_error(reply);
    if (reply.type != kName) throw SftpError(SftpError::Unexpected, "unexpected packet");
    auto r = reply.reader();
    auto names = parse_names(r);
    // An empty list would leave front() without an element to read.
    if (names.empty()) throw SftpError(SftpError::Protocol, "no file");
    return names.front().name;
  });
}

Task<Attributes> SftpClient::stat(std::string path) {
  auto reply_sent = send(kStat, path_field(path));
  auto reply = co_await wait(std::move(reply_sent));
  co_return parsed([&] { return expect_attrs(reply); });
}

// LSTAT describes a symbolic link itself, where STAT follows it.
Task<Attributes> SftpClient::lstat(std::string path) {
  auto reply_sent = send(kLstat, path_field(path));
  auto reply = co_await wait(std::move(reply_sent));
  co_return parsed([&] { return expect_attrs(reply); });
}

Task<Attributes> SftpClient::fstat(std::string handle) {
  auto reply_sent = send(kFstat, path_field(handle));
  auto reply = co_await wait(std::move(reply_sent));
  co_return parsed([&] { return expect_attrs(reply); });
}

Task<std::vector<NameEntry>> SftpClient::read_dir(std::string path) {
  auto opened_sent = send(kOpendir, path_field(path));
  auto opened = co_await wait(std::move(opened_sent));
  std::string handle = parsed([&] { return expect_handle(opened); });
  std::vector<NameEntry> out;
  std::size_t name_bytes = 0;
  // The failure is stored because a coroutine cannot await inside a catch block, and the handle
  // must be closed before the error travels on.
  std::exception_ptr error;
  try {
    for (;;) {
      auto reply_sent = send(kReaddir, path_field(handle));
      auto reply = co_await wait(std::move(reply_sent));
      if (reply.type == kStatus) {
        auto e = parsed([&] { return status_error(reply); });
        // End-of-file is the normal way out of the loop; any other status fails the listing.
        if (e.code() == kEof) break;
        throw e;
      }
      if (reply.type != kName) throw SftpError(SftpError::Unexpected, "unexpected packet");
      auto names = parsed([&] {
        auto r = reply.reader();
        return parse_names(r);
      });
      // Every READDIR gives at least one name or the end; the packet bound caps each batch.
      if (names.empty()) throw SftpError(SftpError::Protocol, "the server sent an empty folder batch");
      for (auto& n : names) {
        name_bytes += n.name.size() + n.long_name.size();
        out.push_back(std::move(n));
      }
      // Checked after a whole batch is added, so the list can briefly exceed the bound by one
      // batch. Exactly 100,000 entries pass and 100,001 fail.
      if (out.size() > kMaxFolderEntries) {
        throw SftpError(SftpError::Limit, "More than 100,000 entries (open the folder from a terminal)");
      }
      if (name_bytes > kMaxFolderNameBytes) {
        throw SftpError(SftpError::Limit, "More than 64 MiB of names (open the folder from a terminal)");
      }
    }
  } catch (...) {
    error = std::current_exception();
  }
  try {
    // Runs after success and failure alike, so the server's handle is not left open. Its own
    // failure is ignored, so that it neither hides the first error nor discards a complete
    // listing.
    co_await close_handle(handle);
  } catch (...) {
  }
  if (error) std::rethrow_exception(error);
  co_return out;
}

Task<void> SftpClient::mkdir(std::string path) {
  auto reply_sent = send(kMkdir, [&](PacketWriter& w) { w.string(path).attrs({}); });
  auto reply = co_await wait(std::move(reply_sent));
  parsed([&] { expect_ok(reply); });
}

Task<void> SftpClient::rmdir(std::string path) {
  auto reply_sent = send(kRmdir, path_field(path));
  auto reply = co_await wait(std::move(reply_sent));
  parsed([&] { expect_ok(reply); });
}

Task<void> SftpClient::remove(std::string path) {
  auto reply_sent = send(kRemove, path_field(path));
  auto reply = co_await wait(std::move(reply_sent));
  parsed([&] { expect_ok(reply); });
}

Task<void> SftpClient::rename(std::string from, std::string to) {
  auto reply_sent = send(kRename, [&](PacketWriter& w) { w.string(from).string(to); });
  auto reply = co_await wait(std::move(reply_sent));
  parsed([&] { expect_ok(reply); });
}

// Sends the extension without checking that the server offers it; that check is the caller's,
// through has_posix_rename().
Task<void> SftpClient::posix_rename(std::string from, std::string to) {
  auto reply_sent =
      send(kExtended, [&](PacketWriter& w) { w.string("posix-rename@openssh.com").string(from).string(to); });
  auto reply = co_await wait(std::move(reply_sent));
  parsed([&] { expect_ok(reply); });
}

// The returned handle stays open on the server until the caller passes it to close_handle.
Task<std::string> SftpClient::open(std::string path, std::uint32_t flags, Attributes attrs) {
  auto reply_sent = send(kOpen, [&](PacketWriter& w) { w.string(path).u32(flags).attrs(attrs); });
  auto reply = co_await wait(std::move(reply_sent));
  co_return parsed([&] { return expect_handle(reply); });
}

Task<void> SftpClient::close_handle(std::string handle) {
  auto reply_sent = send(kClose, path_field(handle));
  auto reply = co_await wait(std::move(reply_sent));
  parsed([&] { expect_ok(reply); });
}

Task<void> SftpClient::fsetstat(std::string handle, Attributes attrs) {
  auto reply_sent = send(kFsetstat, [&](PacketWriter& w) { w.string(handle).attrs(attrs); });
  auto reply = co_await wait(std::move(reply_sent));
  parsed([&] { expect_ok(reply); });
}

// As with posix_rename, the caller checks support first, here with has_fsync().
Task<void> SftpClient::fsync(std::string handle) {
  auto reply_sent = send(kExtended, [&](PacketWriter& w) { w.string("fsync@openssh.com").string(handle); });
  auto reply = co_await wait(std::move(reply_sent));
  parsed([&] { expect_ok(reply); });
}

}  // namespace spindlecrest::ssh::sftp
