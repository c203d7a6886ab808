#include "ssh/sftp/file.hpp"

#include <algorithm>
#include <cstring>

namespace spindlecrest::ssh::sftp {

SftpFile::~SftpFile() {
  // Nobody waits for this reply: the client drops it when it comes.
  if (!closed_) client_->send(kClose, [&](PacketWriter& w) { w.string(handle_); });
}

Task<std::unique_ptr<SftpFile>> SftpFile::open(std::shared_ptr<SftpClient> client, std::string path,
                                               std::uint32_t flags, Attributes attrs) {
  auto handle = co_await client->open(path, flags, attrs);
  co_return std::make_unique<SftpFile>(std::move(client), std::move(handle));
}

void SftpFile::send_read(std::uint64_t offset, std::uint32_t length, bool front) {
  auto pending = client_->send(kRead, [&](PacketWriter& w) { w.string(handle_).u64(offset).u32(length); });
  Read r{offset, length, std::move(pending)};
  if (front) {
    reads_.push_front(std::move(r));
  } else {
    reads_.push_back(std::move(r));
  }
}

void SftpFile::fill_reads() {
  while (!eof_ && reads_.size() < kReadsAhead) {
    std::uint32_t n = client_->read_chunk();
    send_read(read_at_, n, false);
    read_at_ += n;
  }
}

Task<std::vector<std::uint8_t>> SftpFile::read(std::size_t max) {
  // Each pass either returns or takes one reply off the queue; a short reply asks for the rest.
  for (;;) {
    if (buffered_head_ < buffered_.size()) {
      std::size_t n = std::min(max, buffered_.size() - buffered_head_);
      std::vector<std::uint8_t> out(buffered_.begin() + static_cast<std::ptrdiff_t>(buffered_head_),
                                    buffered_.begin() + static_cast<std::ptrdiff_t>(buffered_head_ + n));
      buffered_head_ += n;
      offset_ += n;
      co_return out;
    }
    if (eof_) co_return std::vector<std::uint8_t>{};
    fill_reads();
    Read front = std::move(reads_.front());
    reads_.pop_front();
    auto reply = co_await SftpClient::wait(front.pending);
    if (reply.type == kStatus) {
      auto e = status_error(reply);
      if (e.code() != kEof) throw e;
      // The end of the file: what was asked for beyond it is of no use.
      eof_ = true;
      reads_.clear();
      continue;
    }
    if (reply.type != kData) throw SftpError(SftpError::Unexpected, "unexpected packet");
    std::span<const std::uint8_t> data;
    auto r = reply.reader();
    try {
      data = r.string_view();
    } catch (const ProtocolError& e) {
      throw SftpError(SftpError::Protocol, e.what());
    }
    if (data.size() > front.length) throw SftpError(SftpError::Protocol, "the server sent more than was asked for");
    if (data.empty()) throw SftpError(SftpError::Protocol, "the server sent an empty read");
    if (data.size() < front.length) {
      auto got = static_cast<std::uint32_t>(data.size());
      send_read(front.offset + got, front.length - got, true);
    }
    buffered_.assign(data.begin(), data.end());
    buffered_head_ = 0;
  }
}

Task<void> SftpFile::wait_write() {
  Write w = std::move(writes_.front());
  writes_.pop_front();
  unacked_ -= w.length;
  auto reply = co_await SftpClient::wait(w.pending);
  expect_ok(reply);
}

void SftpFile::send_write(std::span<const std::uint8_t> piece) {
  auto pending = client_->send(kWrite, [&](PacketWriter& w) { w.string(handle_).u64(offset_).bytes(piece); });
  writes_.push_back({piece.size(), std::move(pending)});
  unacked_ += piece.size();
  offset_ += piece.size();
}

Task<void> SftpFile::write(std::span<const std::uint8_t> bytes) {
  // Whole requests of the largest size; the rest waits for more bytes or the flush.
  std::size_t chunk = client_->write_chunk();
  std::size_t done = 0;
  if (!staged_.empty()) {
    std::size_t n = std::min(chunk - staged_.size(), bytes.size());
    staged_.insert(staged_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
    done = n;
    if (staged_.size() < chunk) co_return;
    send_write(staged_);
    staged_.clear();
  }
  while (bytes.size() - done >= chunk) {
    send_write(bytes.subspan(done, chunk));
    done += chunk;
    while (unacked_ > kWriteWindow) co_await wait_write();
  }
  staged_.assign(bytes.begin() + static_cast<std::ptrdiff_t>(done), bytes.end());
  while (unacked_ > kWriteWindow) co_await wait_write();
}

Task<void> SftpFile::flush() {
  if (!staged_.empty()) {
    send_write(staged_);
    staged_.clear();
  }
  while (!writes_.empty()) co_await wait_write();
}

Task<void> SftpFile::fsync() {
  co_await flush();
  co_await client_->fsync(handle_);
}

Task<void> SftpFile::shutdown() {
  if (closed_) co_return;
  std::exception_ptr error;
  try {
    co_await flush();
  } catch (...) {
    error = std::current_exception();
  }
  closed_ = true;
  reads_.clear();
  try {
    co_await client_->close_handle(handle_);
  } catch (...) {
    if (!error) error = std::current_exception();
  }
  if (error) std::rethrow_exception(error);
}

}  // namespace spindlecrest::ssh::sftp
