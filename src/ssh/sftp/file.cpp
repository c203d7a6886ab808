/*
 * Streams one remote file over a shared SFTP client, keeping many requests in flight. Reads go
 * into reads_ in file order and are taken from its front, so bytes come out in order; next_piece
 * waits for that front reply, while ready_piece takes it only if it is already in, and both pass
 * it to accept. Writes are cut into whole requests, with the remainder held in staged_, and
 * writes_ and unacked_ track what the server has yet to confirm. Call flush or shutdown before
 * dropping the object, since the destructor sends only CLOSE and staged bytes would be lost.
 */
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
  Read r{offset, length, std::move(pending), std::nullopt};
  if (front) {
    reads_.push_front(std::move(r));
  } else {
    reads_.push_back(std::move(r));
  }
}

void SftpFile::fill_reads() {
  while (!eof_ && reads_.size() < kReadsAhead) {
    std::uint32_t n = client_->read_chunk();
    // read_at_ moves by what was asked for, not by what arrived; accept closes the gap when a
    // reply is short.
    send_read(read_at_, n, false);
    read_at_ += n;
  }
}

std::optional<DataPiece> SftpFile::accept(const Read& read, Reply reply) {
  if (reply.type == kStatus) {
    auto e = status_error(reply);
    // Only Eof ends the stream quietly. eof_ is never reset, so every later read finds nothing.
    if (e.code() != kEof) throw e;
    // The end of the file: what was asked for beyond it is of no use.
    eof_ = true;
    reads_.clear();
    return std::nullopt;
  }
  if (reply.type != kData) throw SftpError(SftpError::Unexpected, "unexpected packet");
  std::span<const std::uint8_t> data;
  auto r = reply.reader();
  try {
    data = r.string_view();
  } catch (const ProtocolError& e) {
    throw SftpError(SftpError::Protocol, e.what());
  }
  if (data.size() > read.length) throw SftpError(SftpError::Protocol, "the server sent more than was asked for");
  if (data.empty()) throw SftpError(SftpError::Protocol, "the server sent an empty read");
  // A short reply: the rest is asked for again, first in line.
  if (data.size() < read.length) {
    auto got = static_cast<std::uint32_t>(data.size());
    // With 32768 bytes asked for at offset 0 and 10000 received, this asks for 22768 at offset
    // 10000. It must go to the front because the reads behind it start at 32768.
    send_read(read.offset + got, read.length - got, true);
  }
  DataPiece piece;
  // data points into reply.body, so its distance from the start is taken before the body is moved
  // away.
  piece.begin = static_cast<std::size_t>(data.data() - reply.body.data());
  piece.size = data.size();
  piece.packet = std::move(reply.body);
  return piece;
}

Task<std::optional<DataPiece>> SftpFile::next_piece() {
  while (!eof_) {
    fill_reads();
    Read front = std::move(reads_.front());
    reads_.pop_front();
    if (!front.reply) {
      auto reply = co_await SftpClient::wait(front.pending);
      front.reply = std::move(reply);
    }
    // accept gives no piece only at the end of the file, and has then set eof_, which ends the
    // loop.
    if (auto piece = accept(front, std::move(*front.reply))) co_return piece;
  }
  co_return std::nullopt;
}

std::optional<DataPiece> SftpFile::ready_piece() {
  while (!eof_) {
    fill_reads();
    auto& first = reads_.front();
    // When no reply is in yet, the entry stays in line untouched and a later call can still wait
    // for it.
    auto reply = first.reply ? std::move(first.reply) : SftpClient::take_done(first.pending);
    if (!reply) return std::nullopt;
    Read front = std::move(reads_.front());
    reads_.pop_front();
    if (auto piece = accept(front, std::move(*reply))) return piece;
  }
  return std::nullopt;
}

Task<std::vector<std::uint8_t>> SftpFile::read(std::size_t max) {
  // A piece larger than max is handed out over several calls; begin and size mark what remains of
  // it.
  if (buffered_.size == 0) {
    auto piece = co_await next_piece();
    if (!piece) co_return std::vector<std::uint8_t>{};
    buffered_ = std::move(*piece);
  }
  auto bytes = buffered_.bytes().first(std::min(max, buffered_.size));
  std::vector<std::uint8_t> out(bytes.begin(), bytes.end());
  buffered_.begin += out.size();
  buffered_.size -= out.size();
  co_return out;
}

Task<void> SftpFile::await_batch(std::size_t bytes) {
  fill_reads();
  std::size_t asked = 0, last = 0;
  while (last + 1 < reads_.size() && asked + reads_[last].length < bytes) asked += reads_[last++].length;
  // With last at 0 the front read is enough, and next_piece waits for that itself; this also
  // covers an empty line after the end of the file. For 100000 bytes in reads of 32768, last
  // becomes 3, so the fourth reply is awaited.
  if (last == 0 || reads_[last].reply) co_return;
  // The server answers in order: waiting for the last of the batch wakes this task once for all.
  auto reply = co_await SftpClient::wait(reads_[last].pending);
  reads_[last].reply = std::move(reply);
}

Task<std::vector<DataPiece>> SftpFile::read_pieces(std::size_t max) {
  std::vector<DataPiece> out;
  std::size_t total = 0;
  if (buffered_.size > 0) {
    total = buffered_.size;
    out.push_back(std::exchange(buffered_, {}));
  } else {
    co_await await_batch(max);
    if (auto piece = co_await next_piece()) {
      total = piece->size;
      out.push_back(std::move(*piece));
    }
  }
  // The last piece may carry the total past max: with pieces of 32768 and a max of 100000, three
  // make 98304, so a fourth is taken if it is in.
  while (!out.empty() && total < max) {
    auto piece = ready_piece();
    if (!piece) break;
    total += piece->size;
    out.push_back(std::move(*piece));
  }
  co_return out;
}

Task<void> SftpFile::wait_write() {
  Write w = std::move(writes_.front());
  writes_.pop_front();
  // The entry leaves the queue and the count before its reply is checked, so a failed write is
  // reported once and never awaited again.
  unacked_ -= w.length;
  if (w.reply) {
    expect_ok(*w.reply);
    co_return;
  }
  auto reply = co_await SftpClient::wait(w.pending);
  expect_ok(reply);
}

Task<void> SftpFile::wait_writes(std::size_t keep) {
  std::size_t count = 0;
  std::size_t left = unacked_;
  while (count < writes_.size() && left > keep) left -= writes_[count++].length;
  if (count == 0) co_return;
  // The server answers in order: waiting for the last of them first wakes this task once for all.
  if (count > 1 && !writes_[count - 1].reply) {
    auto last = co_await SftpClient::wait(writes_[count - 1].pending);
    // The entry is found again by index after the wait, so nothing else may take from writes_
    // meanwhile.
    writes_[count - 1].reply = std::move(last);
  }
  for (std::size_t i = 0; i < count; ++i) co_await wait_write();
}

void SftpFile::send_write(std::span<const std::uint8_t> piece) {
  auto pending = client_->send(kWrite, [&](PacketWriter& w) { w.string(handle_).u64(offset_).bytes(piece); });
  writes_.push_back({piece.size(), std::move(pending), std::nullopt});
  unacked_ += piece.size();
  offset_ += piece.size();
}

// The bytes must stay valid until the task ends, as they are still read after a wait. With a chunk
// of 32768, writing 50000 bytes sends one request and stages 17232; another 20000 then fills a
// second request with 15536 and stages 4464.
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
    // Waits until 3 MiB are left: at 129 unconfirmed writes of 32 KiB, the oldest 33 are taken.
    if (unacked_ > kWriteWindow) co_await wait_writes(kWriteWindow - kWriteResume);
  }
  staged_.assign(bytes.begin() + static_cast<std::ptrdiff_t>(done), bytes.end());
  // Needed for a request sent from staged_ when the loop above did not run.
  if (unacked_ > kWriteWindow) co_await wait_writes(kWriteWindow - kWriteResume);
}

Task<void> SftpFile::flush() {
  if (!staged_.empty()) {
    send_write(staged_);
    staged_.clear();
  }
  co_await wait_writes(0);
}

Task<void> SftpFile::fsync() {
  // Staged and unconfirmed bytes must reach the server first, or the sync would not cover them.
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
  // Set before CLOSE is tried, so the destructor does not send a second one even if this one
  // fails. The handle is closed after a failed flush too, and the first error is the one rethrown.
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
