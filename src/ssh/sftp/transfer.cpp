/*
 * Copies one file between the local disk and a session's remote side, reporting progress and a
 * final result to a channel. start_transfer registers a cancel flag and spawns run_transfer, which
 * gets the client, runs download_file or upload_file and turns the outcome or exception into the
 * last event. Both copies read the next batch while the current one is written, and
 * report_progress after each batch counts the bytes and says whether to go on. Where possible, an
 * overwritten file is replaced by renaming a finished temporary over it.
 */
#include "ssh/sftp/transfer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/app_error.hpp"
#include "core/log.hpp"
#include "core/ulid.hpp"
#include "ssh/sftp/file.hpp"
#include "ssh/sftp/session_sftp.hpp"

namespace spindlecrest::ssh::sftp {

void from_json(const Json& j, TransferDirection& direction) {
  if (j == "upload") {
    direction = TransferDirection::Upload;
  } else if (j == "download") {
    direction = TransferDirection::Download;
  } else {
    throw AppError::json("unknown variant " + j.dump() + ", expected `upload` or `download`");
  }
}

// Writes only the fields that belong to the event's type, so a cancelled event is just its type
// even when `transferred` is set.
Json serialize_transfer_event(const TransferEvent& e) {
  Json j = Json::object();
  switch (e.type) {
    case TransferEvent::Progress:
      j["type"] = "progress";
      j["transferred"] = e.transferred;
      j["total"] = e.total;
      break;
    case TransferEvent::Done:
      j["type"] = "done";
      j["transferred"] = e.transferred;
      break;
    case TransferEvent::Cancelled: j["type"] = "cancelled"; break;
    case TransferEvent::Failed:
      j["type"] = "failed";
      j["message"] = e.message;
      break;
  }
  return j;
}

namespace {

void send_event(Channel& channel, const TransferEvent& e) {
  try {
    channel.send(serialize_transfer_event(e));
  } catch (const std::exception&) {
    // The page may have dropped the channel.
  }
}

}  // namespace

// The piece is counted before the throttle, so a skipped event loses nothing: the next one carries
// the running total. The cancel flag is read on every call, whether or not an event was sent.
bool report_progress(TransferProgress& p, std::uint64_t piece) {
  p.transferred += piece;
  auto now = std::chrono::steady_clock::now();
  // A page that has fallen behind gets no further progress until it catches up.
  if (now - p.last_event >= kProgressInterval && p.channel->queued_bytes() <= kProgressHighWater) {
    send_event(*p.channel, {TransferEvent::Progress, p.transferred, p.total, {}});
    // Counted from the send's end: a send that was slow to arrive still leaves the gap.
    p.last_event = std::chrono::steady_clock::now();
  }
  return !p.cancel->load();
}

namespace {

AppError os_error(int err) { return AppError::io(std::strerror(err)); }

// A local file descriptor; every call runs on the blocking pool.
class LocalFile {
 public:
  LocalFile() = default;
  explicit LocalFile(int fd) : fd_(fd) {}
  // The source is left with -1, so a descriptor has one owner and is closed once.
  LocalFile(LocalFile&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  LocalFile& operator=(LocalFile&& o) noexcept {
    close();
    fd_ = std::exchange(o.fd_, -1);
    return *this;
  }
  ~LocalFile() { close(); }
  void close() {
    // The field becomes -1 before the close, so the destructor does nothing after an explicit
    // close.
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

struct LocalStat {
  bool exists = false;
  bool is_dir = false;
  bool is_regular = false;
  mode_t mode = 0;
};

// Follows symlinks: a link to a regular file counts as regular, a dangling link as absent. Any
// failure of stat reads as "doesn't exist".
LocalStat stat_local(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return {true, S_ISDIR(st.st_mode), S_ISREG(st.st_mode), st.st_mode};
}

std::string random_suffix() {
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device rd;
  std::string s;
  // sizeof counts the terminating null, so one is taken off to keep it out of the suffix.
  for (int i = 0; i < 6; ++i) s += kChars[rd() % (sizeof kChars - 1)];
  return s;
}

// The temporary beside `target`: ".{name}.{6 random characters}.part".
std::string temp_beside(const std::string& target) {
  // The temporary shares the target's directory because rename can't cross file systems.
  // "/srv/a.txt" gives "/srv/.a.txt.Xy12Zk.part", and a bare "a.txt" gives ".a.txt.Xy12Zk.part".
  auto slash = target.rfind('/');
  std::string dir = slash == std::string::npos ? "" : target.substr(0, slash + 1);
  std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
  return dir + "." + name + "." + random_suffix() + ".part";
}

// Where a download writes: the target itself, or a temporary renamed over it at the end.
struct LocalTarget {
  LocalFile file;
  // The path the bytes go to, and the one unlinked when the copy doesn't complete.
  std::string written;
  // Set only together with `replacing`: the rename's destination, with symlinks resolved.
  std::string final_path;
  bool replacing = false;
};

LocalTarget create_local(const std::string& path, bool overwrite) {
  LocalTarget t;
  t.written = path;
  if (!overwrite) {
    // O_EXCL makes the check and the creation one step, so a file that appeared after
    // download_file's own check is refused, not truncated.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno == EEXIST) throw AppError::validation(path + " already exists");
    if (fd < 0) throw os_error(errno);
    t.file = LocalFile(fd);
    return t;
  }
  auto existing = stat_local(path);
  if (existing.is_regular) {
    char resolved[PATH_MAX];
    // Renaming over a symlink would replace the link itself; the resolved path makes the rename
    // replace the file it points to.
    if (::realpath(path.c_str(), resolved) != nullptr) {
      std::string temp = temp_beside(resolved);
      int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd >= 0) {
        // open's mode is masked by the umask; the replaced file's bits are kept as they were.
        (void)::fchmod(fd, existing.mode & 07777);
        t.file = LocalFile(fd);
        t.written = temp;
        t.final_path = resolved;
        t.replacing = true;
        return t;
      }
    }
  }
  // Reached when the target is missing, isn't a regular file, or got no temporary. The bytes go
  // straight to it and `replacing` stays false, so no rename follows.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) throw os_error(errno);
  t.file = LocalFile(fd);
  return t;
}

// Every byte of `pieces`, in order, in as few calls as the kernel allows.
void write_pieces(int fd, const std::vector<DataPiece>& pieces) {
  std::vector<iovec> iov;
  iov.reserve(pieces.size());
  for (const auto& p : pieces) {
    // The entries only point into `pieces`, which must outlive the loop. writev doesn't change the
    // bytes; the cast is needed because iovec has no const form.
    iov.push_back({const_cast<std::uint8_t*>(p.bytes().data()), p.size});
  }
  std::size_t first = 0;
  while (first < iov.size()) {
    // writev refuses more than IOV_MAX entries, so a longer list takes several calls.
    int count = static_cast<int>(std::min<std::size_t>(iov.size() - first, IOV_MAX));
    ssize_t w = ::writev(fd, iov.data() + first, count);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) throw os_error(errno);
    // A short write is resumed where it stopped. With three pieces of 100 bytes and w = 150, the
    // first is skipped, the second is advanced by 50 and keeps 50, and the next call starts there.
    auto left = static_cast<std::size_t>(w);
    while (first < iov.size() && left >= iov[first].iov_len) left -= iov[first++].iov_len;
    if (left > 0) {
      iov[first].iov_base = static_cast<std::uint8_t*>(iov[first].iov_base) + left;
      iov[first].iov_len -= left;
    }
  }
}

// Fills `data` unless the file ends first; how many bytes.
std::size_t read_local(int fd, std::uint8_t* data, std::size_t n) {
  // read may return less than asked before the end of the file, hence the loop. A result below `n`
  // means the end was reached, and 0 that nothing was left.
  std::size_t done = 0;
  while (done < n) {
    ssize_t r = ::read(fd, data + done, n - done);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) throw os_error(errno);
    if (r == 0) break;
    done += static_cast<std::size_t>(r);
  }
  return done;
}

// Runs a remote step and rethrows its failure as an Io error, so the copy loops report local and
// remote failures as the same kind.
template <class T>
Task<T> remote_step(Task<T> step) {
  try {
    co_return co_await std::move(step);
  } catch (...) {
    throw sftp_io_failure(std::current_exception());
  }
}

Task<void> remote_step(Task<void> step) {
  try {
    co_await std::move(step);
  } catch (...) {
    throw sftp_io_failure(std::current_exception());
  }
}

// For clean-up steps, whose own failure must not replace the copy's outcome or its first error.
Task<void> ignore_failure(Task<void> step) {
  try {
    co_await std::move(step);
  } catch (...) {
  }
}

}  // namespace

using namespace boost::asio::experimental::awaitable_operators;

Task<CopyOutcome> download_file(std::shared_ptr<SftpClient> client, std::string remote, std::string local,
                                bool overwrite, TransferProgress& progress) {
  // Refuses early, before anything is opened on the server; create_local's exclusive open repeats
  // the check at the moment of creation.
  auto local_exists = [local] { return stat_local(local).exists; };
  if (!overwrite && co_await run_blocking(std::move(local_exists))) {
    throw AppError::validation(local + " already exists");
  }
  std::unique_ptr<SftpFile> source;
  try {
    source = co_await SftpFile::open(client, remote, kOpenRead);
  } catch (const SftpError& e) {
    throw sftp_error_message(e, remote);
  }
  try {
    // The size only serves progress, so a failed fstat is let go and `total` stays 0. The folder
    // refusal is an AppError and passes the SftpError handler below.
    auto attrs = co_await client->fstat(source->handle());
    progress.total = attrs.size.value_or(0);
    if (attrs.is_dir()) {
      co_await ignore_failure(source->shutdown());
      throw AppError::validation("Folders can't be downloaded yet; select the files inside it");
    }
  } catch (const SftpError&) {
    // The size stays unknown.
  }
  // Created only after the remote file opened, so a refused open leaves an existing local file
  // untouched.
  auto create = [local, overwrite] { return std::make_shared<LocalTarget>(create_local(local, overwrite)); };
  auto target = co_await run_blocking(std::move(create));
  // With a read chunk of 32768 bytes, for example, a batch is 4 * 32768 = 131072 bytes.
  const std::size_t batch = std::size_t{client->read_chunk()} * kRequestsPerLocalCall;
  bool completed = false;
  std::exception_ptr failure;
  CopyOutcome outcome = CopyOutcome::Cancelled;
  try {
    // The first batch is read alone, as there is nothing to write yet. An empty remote file gives
    // no pieces and goes straight to the finish.
    auto pieces = co_await remote_step(source->read_pieces(batch));
    for (;;) {
      if (pieces.empty()) {
        // A replacement is on disk before it takes the old file's place.
        auto finish = [target] {
          if (!target->replacing) return;
          if (::fsync(target->file.fd()) != 0) throw os_error(errno);
          if (::rename(target->written.c_str(), target->final_path.c_str()) != 0) throw os_error(errno);
        };
        co_await run_blocking(std::move(finish));
        completed = true;
        outcome = CopyOutcome::Completed;
        break;
      }
      std::uint64_t size = 0;
      // Summed before the lambda below moves `pieces` away.
      for (const auto& p : pieces) size += p.size;
      // The next batch comes in while this one is written.
      auto write = [target, pieces = std::move(pieces)] { write_pieces(target->file.fd(), pieces); };
      auto written = run_blocking(std::move(write));
      auto next = remote_step(source->read_pieces(batch));
      // Waits for both; if one fails, the other is cancelled and the exception goes to the handler
      // below. The write yields no value, so the result is just the next batch.
      auto both = std::move(written) && std::move(next);
      pieces = co_await std::move(both);
      // Finishing takes another pass of the loop, so a cancel noticed after the last batch still
      // discards the file.
      if (!report_progress(progress, size)) break;
    }
  } catch (...) {
    // A catch handler can't contain co_await, so the exception is kept and rethrown after the
    // clean-up.
    failure = std::current_exception();
  }
  auto cleanup = [target, completed] {
    target->file.close();
    if (!completed) ::unlink(target->written.c_str());
  };
  co_await run_blocking(std::move(cleanup));
  co_await ignore_failure(source->shutdown());
  if (failure) std::rethrow_exception(failure);
  co_return outcome;
}

namespace {

// Where an upload writes: the target, or a temporary renamed over it at the end.
struct RemoteTarget {
  std::unique_ptr<SftpFile> file;
  std::string written;
  std::string final_path;
  bool replacing = false;
};

// Takes `path` and `attrs` by value, so the coroutine owns them for as long as the open runs.
Task<std::unique_ptr<SftpFile>> open_remote(std::shared_ptr<SftpClient> client, std::string path, std::uint32_t flags,
                                            Attributes attrs) {
  co_return co_await SftpFile::open(client, path, flags, attrs);
}

Task<RemoteTarget> create_remote(std::shared_ptr<SftpClient> client, std::string path, bool overwrite) {
  RemoteTarget t;
  t.written = path;
  if (!overwrite) {
    std::exception_ptr error;
    try {
      t.file = co_await open_remote(client, path, kOpenWrite | kOpenCreate | kOpenExclusive, {});
      co_return t;
    } catch (const SftpError&) {
      // Kept for later, since the stat that tells a clash from another failure can't be awaited
      // inside the handler.
      error = std::current_exception();
    }
    // OpenSSH answers a clash with a bare Failure: the target's presence decides.
    bool exists = false;
    try {
      co_await client->stat(path);
      exists = true;
    } catch (const SftpError&) {
    }
    if (exists) throw AppError::validation(path + " already exists");
    throw sftp_failure(error, path);
  }
  // The standard SFTP rename may refuse an existing target. Only the posix rename extension
  // replaces it, so without that no temporary is used.
  if (client->has_posix_rename()) {
    try {
      auto existing = co_await client->stat(path);
      if (existing.is_regular()) {
        auto resolved = co_await client->realpath(path);
        auto temp = temp_beside(resolved);
        Attributes attrs;
        // Drops the file type bits and keeps the mode: 0100644 becomes 0644.
        attrs.permissions = *existing.permissions & 07777;
        t.file = co_await open_remote(client, temp, kOpenWrite | kOpenCreate | kOpenExclusive, attrs);
        // The replacement keeps the file's owner and group where the server lets it.
        if (existing.uid && existing.gid) {
          Attributes owner;
          owner.uid = existing.uid;
          owner.gid = existing.gid;
          try {
            co_await client->fsetstat(t.file->handle(), owner);
          } catch (const SftpError&) {
          }
        }
        // Set only once the temporary is open: after a failure above, `written` still names the
        // target for the direct write below.
        t.written = temp;
        t.final_path = resolved;
        t.replacing = true;
        co_return t;
      }
    } catch (const SftpError&) {
      // No temporary: the target is written directly.
    }
  }
  try {
    t.file = co_await open_remote(client, path, kOpenWrite | kOpenCreate | kOpenTruncate, {});
  } catch (const SftpError& e) {
    throw sftp_error_message(e, path);
  }
  co_return t;
}

}  // namespace

Task<CopyOutcome> upload_file(std::shared_ptr<SftpClient> client, std::string local, std::string remote, bool overwrite,
                              TransferProgress& progress) {
  auto local_is_dir = [local] { return stat_local(local).is_dir; };
  // A missing local file isn't a directory here and goes on to the open below, which reports the
  // error.
  if (co_await run_blocking(std::move(local_is_dir))) {
    throw AppError::validation("Folders can't be uploaded yet; select the files inside it");
  }
  if (!overwrite) {
    bool exists = false;
    try {
      co_await client->stat(remote);
      exists = true;
    } catch (const SftpError&) {
      // No such file means go on; another failure of the check too.
    }
    if (exists) throw AppError::validation(remote + " already exists");
  }
  auto open_source = [local] {
    int fd = ::open(local.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw os_error(errno);
    return std::make_shared<LocalFile>(fd);
  };
  auto source = co_await run_blocking(std::move(open_source));
  auto length = [source] {
    struct stat st {};
    // Only a figure for progress: the copy runs until a read returns 0 bytes, so a file that grows
    // meanwhile is read past this length.
    return ::fstat(source->fd(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  };
  progress.total = co_await run_blocking(std::move(length));
  // Comes after the local open, so an unreadable source never creates or truncates anything on the
  // server.
  auto target = co_await create_remote(client, remote, overwrite);
  // Whole write requests per read, so no bytes wait for the next one; the next read fills the
  // other buffer while this one is sent.
  using Buffer = std::shared_ptr<std::vector<std::uint8_t>>;
  const std::size_t batch = std::size_t{client->write_chunk()} * kRequestsPerLocalCall;
  Buffer buffer = std::make_shared<std::vector<std::uint8_t>>(batch);
  Buffer spare = std::make_shared<std::vector<std::uint8_t>>(batch);
  // The closure holds its own reference to the file and the buffer, so both stay alive while the
  // blocking read runs.
  auto read_into = [source](Buffer into) {
    return run_blocking([source, into] { return read_local(source->fd(), into->data(), into->size()); });
  };
  bool completed = false;
  std::exception_ptr failure;
  CopyOutcome outcome = CopyOutcome::Cancelled;
  try {
    auto n = co_await read_into(buffer);
    for (;;) {
      if (n == 0) {
        // The order matters: flush, close, then rename, so the target's name passes to the new
        // file only after the server accepted all of it. A failure at any step leaves `completed`
        // false, and `written` is removed below.
        if (target.replacing && client->has_fsync()) co_await remote_step(target.file->fsync());
        co_await remote_step(target.file->shutdown());
        if (target.replacing) co_await remote_step(client->posix_rename(target.written, target.final_path));
        completed = true;
        outcome = CopyOutcome::Completed;
        break;
      }
      // Until both steps end, `buffer` belongs to the write and `spare` to the read, so neither
      // touches the other's bytes.
      auto written = remote_step(target.file->write({buffer->data(), n}));
      auto next = read_into(spare);
      auto both = std::move(written) && std::move(next);
      auto more = co_await std::move(both);
      // `sent` keeps the size just written and `n` takes the size just read; the swap then makes
      // `buffer` the newly read batch. After writing 100 bytes and reading 40, `sent` is 100 and
      // `n` is 40.
      std::size_t sent = std::exchange(n, more);
      std::swap(buffer, spare);
      if (!report_progress(progress, sent)) break;
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // After a failure or a cancel this closes the file before it is removed; after a completed
  // upload the result no longer matters.
  co_await ignore_failure(target.file->shutdown());
  if (!completed) co_await ignore_failure(client->remove(target.written));
  auto close_source = [source] { source->close(); };
  co_await run_blocking(std::move(close_source));
  if (failure) std::rethrow_exception(failure);
  co_return outcome;
}

std::string start_transfer(std::shared_ptr<TransferRegistry> registry, ClientSource source, TransferRequest request,
                           std::shared_ptr<Channel> channel) {
  std::string id = new_ulid_string();
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  // Registered before the task is spawned, so cancel_transfer knows the id by the time the caller
  // has it. Registry and task share the one flag.
  registry->entries.lock()->emplace(id, cancel);
  spawn_task("transfer", run_transfer(std::move(source), id, std::move(request), std::move(channel), cancel, registry));
  return id;
}

Task<void> run_transfer(ClientSource source, std::string id, TransferRequest request, std::shared_ptr<Channel> channel,
                        CancelFlag cancel, std::shared_ptr<TransferRegistry> registry) {
  TransferProgress progress;
  progress.channel = channel;
  progress.cancel = cancel;
  TransferEvent final_event;
  try {
    auto client = co_await source();
    // Restarted here because opening the client may take longer than the progress interval, which
    // should count from the start of the copy.
    progress.last_event = std::chrono::steady_clock::now();
    auto outcome =
        request.direction == TransferDirection::Download
            ? co_await download_file(client, request.remote_path, request.local_path, request.overwrite, progress)
            : co_await upload_file(client, request.local_path, request.remote_path, request.overwrite, progress);
    final_event.type = outcome == CopyOutcome::Completed ? TransferEvent::Done : TransferEvent::Cancelled;
    final_event.transferred = progress.transferred;
  } catch (const AppError& e) {
    final_event = {TransferEvent::Failed, 0, 0, e.display()};
  } catch (const std::exception& e) {
    log::target(log::kSsh).error("panic: {}", e.what());
    final_event = {TransferEvent::Failed, 0, 0, e.what()};
  }
  // Unregistered before the final event, so a page reacting to that event finds the transfer gone,
  // and a late cancel is ignored.
  registry->entries.lock()->erase(id);
  send_event(*channel, final_event);
}

void cancel_transfer(TransferRegistry& registry, const std::string& id) {
  auto entries = registry.entries.lock();
  auto it = entries->find(id);
  // Only raises the flag; the copy stops at its next report_progress call, once the batch under
  // way is done.
  if (it != entries->end()) it->second->exchange(true);
}

}  // namespace spindlecrest::ssh::sftp
