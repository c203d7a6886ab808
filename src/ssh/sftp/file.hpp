// An open remote file as a stream: reads ahead with several requests in flight, and writes in
// pieces within the server's limits without waiting for each acknowledgement.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ssh/sftp/client.hpp"

namespace spindlecrest::ssh::sftp {

// File bytes as one DATA reply brought them: the reply's packet and where they lie in it.
struct DataPiece {
  std::vector<std::uint8_t> packet;
  std::size_t begin = 0;
  std::size_t size = 0;
  std::span<const std::uint8_t> bytes() const { return {packet.data() + begin, size}; }
};

class SftpFile {
 public:
  // Reads in flight and unacknowledged write bytes at most.
  static constexpr std::size_t kReadsAhead = 32;
  static constexpr std::size_t kWriteWindow = 4 * 1024 * 1024;
  // A full window waits until this much of it is acknowledged.
  static constexpr std::size_t kWriteResume = 1024 * 1024;

  SftpFile(std::shared_ptr<SftpClient> client, std::string handle, std::uint64_t offset = 0)
      : client_(std::move(client)), handle_(std::move(handle)), offset_(offset), read_at_(offset) {}
  ~SftpFile();
  SftpFile(const SftpFile&) = delete;
  SftpFile& operator=(const SftpFile&) = delete;

  static Task<std::unique_ptr<SftpFile>> open(std::shared_ptr<SftpClient> client, std::string path, std::uint32_t flags,
                                              Attributes attrs = {});

  // Up to `max` bytes from the current position; empty only at the end of the file.
  Task<std::vector<std::uint8_t>> read(std::size_t max);
  // The next bytes as they came, uncopied: waits for the replies that bring about `max` bytes
  // (one wake for all of them), then takes those already in while the pieces hold less than
  // `max` bytes. Empty only at the end of the file.
  Task<std::vector<DataPiece>> read_pieces(std::size_t max);
  // Queues `bytes` at the current position; waits only while the write window is full. A failed
  // earlier write fails this call. Bytes short of a whole request wait for the next write or flush.
  Task<void> write(std::span<const std::uint8_t> bytes);
  // Waits for every write to be acknowledged.
  Task<void> flush();
  Task<void> fsync();
  // flush, then CLOSE; nothing happens when already closed.
  Task<void> shutdown();

  const std::string& handle() const { return handle_; }
  std::shared_ptr<SftpClient> client() const { return client_; }

 private:
  struct Read {
    std::uint64_t offset;
    std::uint32_t length;
    std::shared_ptr<Pending> pending;
    // Already awaited out of turn.
    std::optional<Reply> reply;
  };
  struct Write {
    std::size_t length;
    std::shared_ptr<Pending> pending;
    // Already awaited out of turn.
    std::optional<Reply> reply;
  };
  void send_read(std::uint64_t offset, std::uint32_t length, bool front);
  void fill_reads();
  // The front reply (awaited, or only when already in) as a piece; none at the end of the file.
  Task<std::optional<DataPiece>> next_piece();
  std::optional<DataPiece> ready_piece();
  // Waits for the reply that completes about `bytes` of the reads in line, keeping it in line.
  Task<void> await_batch(std::size_t bytes);
  std::optional<DataPiece> accept(const Read& read, Reply reply);
  // Takes the oldest write's acknowledgement.
  Task<void> wait_write();
  // Takes acknowledgements, oldest first, until at most `keep` bytes are unacknowledged.
  Task<void> wait_writes(std::size_t keep);
  void send_write(std::span<const std::uint8_t> piece);

  std::shared_ptr<SftpClient> client_;
  std::string handle_;
  bool closed_ = false;
  // Next byte written.
  std::uint64_t offset_;
  // Next byte not yet asked for.
  std::uint64_t read_at_;
  bool eof_ = false;
  std::deque<Read> reads_;
  // What read() has not handed out yet of the last piece.
  DataPiece buffered_;
  std::deque<Write> writes_;
  std::size_t unacked_ = 0;
  // Bytes short of one whole write request.
  std::vector<std::uint8_t> staged_;
};

}  // namespace spindlecrest::ssh::sftp
