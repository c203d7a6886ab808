// File transfers between this computer and a session's remote side: one file per transfer, its
// own task, progress and one final event on its channel, a cancel flag read after each piece.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "core/json.hpp"
#include "core/locks.hpp"
#include "core/runtime.hpp"
#include "ssh/sftp/client.hpp"
#include "ssh/sftp/transfer_registry.hpp"
#include "state/shell.hpp"

namespace spindlecrest::ssh::sftp {

enum class TransferDirection { Upload, Download };
// "upload" or "download"; anything else is a Json error naming both.
void from_json(const Json& j, TransferDirection& direction);

// Local file work per blocking call: this many requests' worth is read for an upload or written
// from a download's replies (larger batches leave the cache before they are written).
constexpr std::size_t kRequestsPerLocalCall = 4;
constexpr std::chrono::nanoseconds kProgressInterval{100'000'000};
// Queued channel bytes above which progress events are left out.
constexpr std::size_t kProgressHighWater = 64 * 1024;

struct TransferProgress {
  std::uint64_t total = 0;
  std::uint64_t transferred = 0;
  std::shared_ptr<Channel> channel;
  CancelFlag cancel;
  std::chrono::steady_clock::time_point last_event = std::chrono::steady_clock::now();
};

struct TransferEvent {
  enum Type { Progress, Done, Cancelled, Failed } type = Done;
  std::uint64_t transferred = 0;
  std::uint64_t total = 0;
  std::string message;
};
Json serialize_transfer_event(const TransferEvent& event);

// Counts the piece, sends progress at most every 100 ms (none while the channel is backed up);
// false once the transfer is cancelled.
bool report_progress(TransferProgress& progress, std::uint64_t piece);

enum class CopyOutcome { Completed, Cancelled };

// The copies; a failure throws AppError and leaves no partial file of this transfer behind.
// A replaced file is written beside itself and renamed over it only when complete.
Task<CopyOutcome> download_file(std::shared_ptr<SftpClient> client, std::string remote, std::string local,
                                bool overwrite, TransferProgress& progress);
Task<CopyOutcome> upload_file(std::shared_ptr<SftpClient> client, std::string local, std::string remote, bool overwrite,
                              TransferProgress& progress);

// How a transfer gets its session's client (sftp_session of the live session).
using ClientSource = std::function<Task<std::shared_ptr<SftpClient>>()>;

struct TransferRequest {
  TransferDirection direction = TransferDirection::Download;
  std::string remote_path;
  std::string local_path;
  bool overwrite = false;
};

// Registers the transfer, spawns its task and returns its id.
std::string start_transfer(std::shared_ptr<TransferRegistry> registry, ClientSource source, TransferRequest request,
                           std::shared_ptr<Channel> channel);
// The transfer's task: the copy, unregistering, then the final event.
Task<void> run_transfer(ClientSource source, std::string id, TransferRequest request, std::shared_ptr<Channel> channel,
                        CancelFlag cancel, std::shared_ptr<TransferRegistry> registry);
// Sets the flag of a registered transfer; an unknown id is ignored.
void cancel_transfer(TransferRegistry& registry, const std::string& id);

}  // namespace spindlecrest::ssh::sftp
