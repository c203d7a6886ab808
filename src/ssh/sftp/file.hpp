// An open remote file as a stream: reads ahead with several requests in flight, and writes in
// pieces within the server's limits without waiting for each acknowledgement.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "ssh/sftp/client.hpp"

namespace spindlecrest::ssh::sftp {

class SftpFile {
 public:
  // Reads in flight and unacknowledged write bytes at most.
  static constexpr std::size_t kReadsAhead = 16;
  static constexpr std::size_t kWriteWindow = 4 * 1024 * 1024;

  SftpFile(std::shared_ptr<SftpClient> client, std::string handle, std::uint64_t offset = 0)
      : client_(std::move(client)), handle_(std::move(handle)), offset_(offset), read_at_(offset) {}
  ~SftpFile();
  SftpFile(const SftpFile&) = delete;
  SftpFile& operator=(const SftpFile&) = delete;

  static Task<std::unique_ptr<SftpFile>> open(std::shared_ptr<SftpClient> client, std::string path, std::uint32_t flags,
                                              Attributes attrs = {});

  // Up to `max` bytes from the current position; empty only at the end of the file.
  Task<std::vector<std::uint8_t>> read(std::size_t max);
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
  };
  struct Write {
    std::size_t length;
    std::shared_ptr<Pending> pending;
  };
  void send_read(std::uint64_t offset, std::uint32_t length, bool front);
  void fill_reads();
  Task<void> wait_write();
  void send_write(std::span<const std::uint8_t> piece);

  std::shared_ptr<SftpClient> client_;
  std::string handle_;
  bool closed_ = false;
  // Next byte the caller gets or writes.
  std::uint64_t offset_;
  // Next byte not yet asked for.
  std::uint64_t read_at_;
  bool eof_ = false;
  std::deque<Read> reads_;
  std::vector<std::uint8_t> buffered_;
  std::size_t buffered_head_ = 0;
  std::deque<Write> writes_;
  std::size_t unacked_ = 0;
  // Bytes short of one whole write request.
  std::vector<std::uint8_t> staged_;
};

}  // namespace spindlecrest::ssh::sftp
