// A 1 GiB file up and down through start_transfer over a real session channel to the sshd
// fixture, beside OpenSSH's sftp -b and scp to the same server (their connect time taken off);
// medians of 3 rounds that each run every row, and the peak RSS growth during a transfer.
//
// `bench_sftp once get|put PORT KEY REMOTE LOCAL` makes one transfer through an sshd already
// listening on 127.0.0.1:PORT (as root, with the private key file KEY) and exits, so a whole
// process can be timed beside OpenSSH's sftp.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <string_view>
#include <thread>
#include <utility>

#include "../db/bench_util.hpp"
#include "fixtures/sshd/sshd_fixture.hpp"
#include "ssh/client.hpp"
#include "ssh/sftp/session_sftp.hpp"
#include "ssh/sftp/transfer.hpp"
#include "support/temp_dir.hpp"

using namespace spindlecrest;
using namespace spindlecrest::ssh;
using namespace spindlecrest::ssh::sftp;
using sc_test::connect_loopback;

namespace {

// Times one file's trips in both directions through our SFTP client and through OpenSSH's sftp and
// scp, or makes a single transfer when called with "once". Each of our transfers runs in the
// background and reports to a FinalChannel, on which the caller blocks for the outcome. The
// comparison keeps one session open for all our rows, so the median time of a bare ssh connection
// is subtracted from the OpenSSH rows. Six rows run in a fixed order, uploads first, because the
// downloads fetch what an upload left behind.
constexpr std::uint64_t kSize = 1ull << 30;
constexpr int kRounds = 3;

// Turns a transfer's messages into one blocking result: progress is dropped before the lock is
// taken, and the first other message wakes wait(). The stored message is never cleared, so each
// transfer needs a channel of its own.
class FinalChannel : public Channel {
 public:
  void send(const Json& message) override {
    if (message["type"] == "progress") return;
    std::lock_guard lock(mutex_);
    final_ = message;
    cv_.notify_all();
  }
  void send_bytes(std::span<const std::uint8_t>) override {}
  std::size_t queued_bytes() const override { return 0; }
  Json wait() {
    std::unique_lock lock(mutex_);
    // Null means nothing final has come yet; the condition also covers a message that arrived
    // before the wait began.
    cv_.wait(lock, [&] { return !final_.is_null(); });
    return final_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  Json final_;
};

long rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

// Wall time of a shell command, including the start of its processes. A failure is reported on
// stderr, and the time is returned all the same.
double timed_command(const std::string& command) {
  auto started = std::chrono::steady_clock::now();
  if (std::system(command.c_str()) != 0) std::fprintf(stderr, "failed: %s\n", command.c_str());
  return bench::seconds_since(started);
}

double mib_per_s(double seconds) { return static_cast<double>(kSize) / (1 << 20) / seconds; }

std::shared_ptr<Client> connect_root(std::uint16_t port, const std::string& key_text) {
  auto client = Client::start(connect_loopback(port), "127.0.0.1", port, {});
  auto key = decode_private_key(SecretString(key_text), std::nullopt);
  // The coroutine reads client and key through the lambda's references. That holds because
  // block_on returns only when it has finished, while the lambda and both locals still exist.
  block_on([&]() -> Task<void> {
    co_await client->handshake();
    co_await client->auth_key("root", key);
  }());
  return client;
}

// Arguments from index 2 on: direction, port, key file, remote path, local path. The exit code is
// 0 only if the final message is "done".
int once(char** argv) {
  std::string direction = argv[2];
  auto port = static_cast<std::uint16_t>(std::stoi(argv[3]));
  auto client = connect_root(port, sc_test::read_text(argv[4]));
  SftpSlot slot;
  auto sftp = block_on(sftp_session(slot, [client] { return client; }));
  // Hands the transfer the session that is already open instead of opening another.
  ClientSource from_slot = [sftp]() -> Task<std::shared_ptr<SftpClient>> { co_return sftp; };
  auto channel = std::make_shared<FinalChannel>();
  auto d = direction == "put" ? TransferDirection::Upload : TransferDirection::Download;
  start_transfer(std::make_shared<TransferRegistry>(), from_slot, {d, argv[5], argv[6], true}, channel);
  // The session and the client must stay up until this returns; only then are they closed, the
  // runtime last.
  auto final_event = channel->wait();
  block_on(close_sftp(slot));
  block_on(client->disconnect());
  Runtime::get().stop();
  if (final_event["type"] != "done") {
    std::fprintf(stderr, "transfer: %s\n", final_event.dump().c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 7 && std::string_view(argv[1]) == "once") return once(argv);
  setenv("SC_SOURCE_DIR", SC_SOURCE_ROOT, 0);
  if (auto why = sc_test::SshdFixture::skip_reason(); !why.empty()) {
    std::printf("sftp transfers: skipped (%s)\n", why.c_str());
    return 0;
  }
  sc_test::TempDir dir("sc-bench-sftp");
  auto source = dir / "source";
  {
    std::ofstream out(source, std::ios::binary);
    // The fixed seed gives the same bytes in every run, and random data leaves compression nothing
    // to gain.
    std::mt19937_64 rng(1);
    // 131,072 words of 8 bytes make a block of 1 MiB, so 1,024 writes fill the file. The stream
    // closes with its scope, before anything reads the file.
    std::vector<std::uint64_t> block(1 << 17);
    for (std::uint64_t done = 0; done < kSize; done += block.size() * 8) {
      for (auto& v : block) v = rng();
      out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
    }
  }
  sc_test::SshdFixture sshd;
  auto client = connect_root(sshd.port, sshd.file("user_key"));
  SftpSlot slot;
  auto sftp = block_on(sftp_session(slot, [client] { return client; }));
  auto registry = std::make_shared<TransferRegistry>();
  ClientSource from_slot = [sftp]() -> Task<std::shared_ptr<SftpClient>> { co_return sftp; };

  // Index 0 is upload, 1 download. The values are not reset between rounds, so they hold the
  // highest growth over all of them.
  long peak_growth[2] = {0, 0};
  auto ours = [&](TransferDirection d, const std::filesystem::path& remote, const std::filesystem::path& local) {
    auto channel = std::make_shared<FinalChannel>();
    long before = rss_kib();
    std::atomic<bool> running{true};
    // Samples memory every 20 ms while the transfer runs. It writes peak_growth without a lock,
    // which works because the main thread reads the values only after the join.
    std::thread sampler([&] {
      while (running) {
        auto& peak = peak_growth[d == TransferDirection::Upload ? 0 : 1];
        peak = std::max(peak, rss_kib() - before);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    auto started = std::chrono::steady_clock::now();
    start_transfer(registry, from_slot, {d, remote.string(), local.string(), true}, channel);
    auto final_event = channel->wait();
    // Taken before the join, so the sampler's last sleep is not part of the time.
    double s = bench::seconds_since(started);
    running = false;
    sampler.join();
    if (final_event["type"] != "done") std::fprintf(stderr, "transfer: %s\n", final_event.dump().c_str());
    return s;
  };

  std::string opts = " -q -i '" + (sshd.dir / "user_key").string() +
                     "' -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o BatchMode=yes ";
  std::string port = std::to_string(sshd.port);
  std::vector<double> connect;
  for (int i = 0; i < 5; ++i) connect.push_back(timed_command("ssh" + opts + "-p " + port + " root@127.0.0.1 true"));
  double connect_s = bench::median(connect);
  // The temporary stream closes at the end of its statement, so the batch line is on disk before
  // sftp starts. sftp and scp take the port as -P, where ssh takes -p.
  auto batch = [&](const std::string& line) {
    auto file = dir / "batch";
    std::ofstream(file) << line << "\n";
    return timed_command("sftp" + opts + "-P " + port + " -b '" + file.string() + "' root@127.0.0.1 >/dev/null") -
           connect_s;
  };
  auto remote = dir / "remote";
  auto back = dir / "back";
  struct Row {
    const char* name;
    std::function<double()> run;
  };
  // The order is fixed by the summary, which picks the medians by index: 0 to 2 are the uploads, 3
  // to 5 the downloads, ours first in each group.
  std::vector<Row> rows = {
      {"ours upload", [&] { return ours(TransferDirection::Upload, remote, source); }},
      {"sftp put", [&] { return batch("put '" + source.string() + "' '" + remote.string() + "'"); }},
      {"scp upload",
       [&] {
         return timed_command("scp" + opts + "-P " + port + " '" + source.string() + "' root@127.0.0.1:'" +
                              remote.string() + "'") -
                connect_s;
       }},
      {"ours download", [&] { return ours(TransferDirection::Download, remote, back); }},
      {"sftp get", [&] { return batch("get '" + remote.string() + "' '" + back.string() + "'"); }},
      {"scp download",
       [&] {
         return timed_command("scp" + opts + "-P " + port + " root@127.0.0.1:'" + remote.string() + "' '" +
                              back.string() + "'") -
                connect_s;
       }},
  };
  // Decides from the row's name which file it writes: "upload" and "put" mean the remote one. A
  // new row needs a name that fits this test.
  auto remote_target = [](std::string_view name) {
    return name.find("up") != std::string_view::npos || name.find("put") != std::string_view::npos;
  };
  // Every transfer writes a fresh target.
  std::vector<std::function<double()>> fresh;
  for (const auto& row : rows) {
    // r points at the element inside rows, so rows must not grow or move while these functions are
    // in use.
    fresh.push_back([&, r = &row] {
      // Done outside the row's own timing; removing a file that is not there yet is no error. The
      // server runs on this machine, so the remote file can be removed directly.
      std::filesystem::remove(remote_target(r->name) ? remote : back);
      return r->run();
    });
  }
  auto medians = bench::medians_in_turn(kRounds, fresh);
  std::printf(
      "sftp transfers of 1 GiB over loopback (median of %d, rows in turn, OpenSSH connect time %.0f ms taken off):\n",
      kRounds, connect_s * 1000);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    std::printf("  %-14s %7.2f s  %7.1f MiB/s\n", rows[i].name, medians[i], mib_per_s(medians[i]));
  }
  // The other tool's time over ours, so above 1 means ours is faster: 3.0 s against 2.0 s prints
  // 1.50x.
  std::printf("  upload: %.2fx sftp, %.2fx scp; download: %.2fx sftp, %.2fx scp\n", medians[1] / medians[0],
              medians[2] / medians[0], medians[4] / medians[3], medians[5] / medians[3]);
  std::printf("  peak RSS growth during a transfer: upload %.1f MiB, download %.1f MiB\n",
              static_cast<double>(peak_growth[0]) / 1024, static_cast<double>(peak_growth[1]) / 1024);

  block_on(close_sftp(slot));
  client->close();
  Runtime::get().stop();
  return 0;
}
