// An SFTP version 3 client over any byte stream.
//
// Requests go out as they are made and are matched to their replies by id, so any number of
// tasks may have requests in flight on one client; each waits at most the client's time-out.
// A reader task takes the server's packets, each bounded before it is buffered; a writer task
// sends the queued requests in order. A protocol fault, the stream's end or close() ends the
// client: pending and later requests fail at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/runtime.hpp"
#include "ssh/sftp/protocol.hpp"

namespace spindlecrest::ssh {
class ChannelStream;
}

namespace spindlecrest::ssh::sftp {

// A failure of the client or of one request.
class SftpError : public std::runtime_error {
 public:
  enum Kind { Timeout, Status, Io, Limit, Unexpected, Protocol, Closed };
  SftpError(Kind kind, std::string explanation, std::uint32_t code = 0, std::string message = {});
  Kind kind() const { return kind_; }
  // For Status: the code and the server's message.
  std::uint32_t code() const { return code_; }
  const std::string& message() const { return message_; }
  const std::string& explanation() const { return explanation_; }

 private:
  Kind kind_;
  std::uint32_t code_;
  std::string message_;
  std::string explanation_;
};

// The byte stream under a client. read_some gives an empty vector at the stream's end.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  virtual Task<std::vector<std::uint8_t>> read_some(std::size_t max) = 0;
  virtual Task<void> write(std::vector<std::uint8_t> bytes) = 0;
  virtual Task<void> close() = 0;
  // Push mode, where the stream has one: from now on every byte goes to `sink` as it arrives (one
  // call at a time, on any thread). Resolves true once the stream has ended and everything before
  // the end reached the sink, or throws what ended it; false at once without a push mode.
  virtual Task<bool> deliver_all(std::function<void(std::span<const std::uint8_t>)> sink);
  // Takes what fits now without waiting and says how much; never called while a write runs.
  virtual std::size_t write_now(std::span<const std::uint8_t> bytes);
};

// An SSH channel as a client's stream.
std::unique_ptr<ByteStream> channel_byte_stream(std::shared_ptr<ChannelStream> channel);

// One reply: its type and the fields after the id.
struct Reply {
  std::uint8_t type = 0;
  std::vector<std::uint8_t> body;
  PacketReader reader() const { return PacketReader({body.data() + 5, body.size() - 5}); }
};

// A request sent and not yet awaited.
class Pending;

struct Limits {
  std::uint64_t max_packet = 0;
  std::uint32_t max_read = 32768;
  std::uint32_t max_write = 32768;
};

// Never larger, whatever the server announces: a larger write ends OpenSSH's channel.
constexpr std::uint32_t kMaxChunk = 261120;
// A reply packet may always be this long; never longer than kMaxPacketCeiling.
constexpr std::size_t kMinPacketLimit = 257 * 1024;
constexpr std::size_t kMaxPacketCeiling = 16 * 1024 * 1024;

class SftpClient {
 public:
  // Runs the version handshake and asks for the server's limits when it offers them; every
  // handshake reply is awaited at most `handshake_timeout`. Throws SftpError.
  static Task<std::shared_ptr<SftpClient>> start(
      std::unique_ptr<ByteStream> stream, std::chrono::milliseconds handshake_timeout = std::chrono::seconds(10));
  ~SftpClient();
  SftpClient(const SftpClient&) = delete;
  SftpClient& operator=(const SftpClient&) = delete;

  void set_timeout(std::chrono::milliseconds timeout);
  const Limits& limits() const { return limits_; }
  // Read and write request sizes within the server's limits.
  std::uint32_t read_chunk() const;
  std::uint32_t write_chunk() const;
  bool has_posix_rename() const { return posix_rename_; }
  bool has_fsync() const { return fsync_; }

  // Sends a request now; `fields` writes what follows the id.
  std::shared_ptr<Pending> send(std::uint8_t type, const std::function<void(PacketWriter&)>& fields);
  // The reply of a sent request, or its failure. (Sent in a statement of its own: a temporary
  // inside a co_await expression is destroyed twice by g++ 12.)
  static Task<Reply> wait(std::shared_ptr<Pending> pending);
  // The reply of a request that has already been answered (a failure is thrown); none while it
  // has not. Either this or wait, once per request.
  static std::optional<Reply> take_done(const std::shared_ptr<Pending>& pending);

  Task<std::string> realpath(std::string path);
  Task<Attributes> stat(std::string path);
  Task<Attributes> lstat(std::string path);
  Task<Attributes> fstat(std::string handle);
  // OPENDIR, READDIR until the end, CLOSE: the entries in the order the server sent them. A folder
  // of more than kMaxFolderEntries entries or kMaxFolderNameBytes of names fails with Limit.
  static constexpr std::size_t kMaxFolderEntries = 100000;
  static constexpr std::size_t kMaxFolderNameBytes = 64 * 1024 * 1024;
  Task<std::vector<NameEntry>> read_dir(std::string path);
  Task<void> mkdir(std::string path);
  Task<void> rmdir(std::string path);
  Task<void> remove(std::string path);
  Task<void> rename(std::string from, std::string to);
  // Replaces `to` when it exists; only when has_posix_rename().
  Task<void> posix_rename(std::string from, std::string to);
  // The handle of an opened file.
  Task<std::string> open(std::string path, std::uint32_t flags, Attributes attrs = {});
  Task<void> close_handle(std::string handle);
  Task<void> fsetstat(std::string handle, Attributes attrs);
  // Only when has_fsync().
  Task<void> fsync(std::string handle);

  // Ends the client and closes its stream; pending and later requests fail.
  void close();
  bool closed() const;

  struct Core;

 private:
  explicit SftpClient(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  std::shared_ptr<Core> core_;
  Limits limits_;
  bool posix_rename_ = false;
  bool fsync_ = false;
};

// Throws the failure a non-OK status reply stands for, or Unexpected for another packet type.
void expect_ok(const Reply& reply);
// The SftpError of a STATUS reply.
SftpError status_error(const Reply& reply);

}  // namespace spindlecrest::ssh::sftp
