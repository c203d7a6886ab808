// Download and verify a 100 MiB signed release from a loopback HTTPS feed through the installer's
// download step (until it reports "installing"), against `curl` of the same file followed by
// `minisign -V`, in the same run. Best of 3 each; the whole install is shown beside it.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "db/database.hpp"
#include "state/app_state.hpp"
#include "support/https_feed.hpp"
#include "support/temp_dir.hpp"
#include "updates/signing.hpp"
#include "updates/updates.hpp"

using namespace spindlecrest;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

// 104,857,600 bytes, a multiple of 8, so the fill loop in main leaves no zero tail.
constexpr std::size_t kSize = std::size_t{100} << 20;
constexpr int kRuns = 3;

// Counts the progress messages and notes when "installing" arrives: the end of the download step.
class CountingChannel : public Channel {
 public:
  void send(const Json& m) override {
    ++messages;
    // Stamped inside the call, so the end of the download step is taken when the message arrives
    // and not when the install returns.
    if (m["kind"] == "installing") verified_at = Clock::now();
  }
  void send_bytes(std::span<const std::uint8_t>) override {}
  std::size_t queued_bytes() const override { return 0; }
  std::size_t messages = 0;
  Clock::time_point verified_at;
};

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

}  // namespace

int main() {
  log::configure({});
  sc_test::HttpsFeed feed;
  sc_test::SigningKey key;
  const sc_test::TempDir dir("sc-bench-update");

  std::string release(kSize, '\0');
  // A fixed seed gives the same release bytes in every run of the bench.
  std::mt19937_64 rng(7);
  for (std::size_t i = 0; i + 8 <= release.size(); i += 8) {
    auto v = rng();
    std::memcpy(release.data() + i, &v, 8);
  }
  const auto release_file = dir / "release.bin";
  // The file on disk is there for signing; the feed serves the same bytes from the string in
  // memory.
  sc_test::write_text(release_file, release);
  const std::string signature = key.sign(release_file);
  const std::string url = feed.base() + "/release.bin";
  Json description{{"version", "1.2.0"}, {"url", url}, {"signature", sc_test::base64(signature)}};
  // The handler holds references to release and description, so both must stay alive while the
  // feed answers. Any target other than the release gets the JSON description, whatever the update
  // endpoint expands to.
  feed.set_handler([&](const sc_test::HttpsFeed::Request& r) {
    sc_test::HttpsFeed::Reply reply;
    reply.body = r.target == "/release.bin" ? release : description.dump();
    return reply;
  });

  auto state = std::make_shared<AppState>();
  state->db = block_on(db::open_database(dir / db::kDatabaseFile));
  auto config = updates::default_updates_config();
  config.endpoint = feed.base() + "/updates/{{target}}/{{arch}}/{{current_version}}";
  // The feed's own CA file and the generated public key go into the config, to match the
  // certificate and signature this bench serves.
  config.ca_file = feed.ca_file();
  config.public_key = key.pub_base64();
  config.bundle = updates::BundleKind::AppImage;
  const auto target = dir / "Spindlecrest.AppImage";
  config.appimage = target.string();
  auto seams = updates::default_update_seams();
  // Replaced by a no-op, so an install does not restart anything in the middle of the runs.
  seams.restart = [](const fs::path&) {};
  auto u = std::make_shared<updates::Updates>(config, seams);
  state->updates = u;
  // The check runs before the installs, on the same state and updater they use; if it finds no
  // offer, there is nothing to measure.
  if (!block_on(updates::run_update_check(*state, *u))) {
    std::fprintf(stderr, "the feed offered nothing\n");
    return 1;
  }

  // Start values far above any real run, so the first std::min takes the first measurement.
  double ours = 1e9;
  double whole = 1e9;
  double pair = 1e9;
  std::size_t messages = 0;
  const auto copy = dir / "curl.bin";
  // minisign looks for the signature at the file's name plus ".minisig", so it is written once
  // beside curl's output path. Here it is the raw text, while the feed's description carries it in
  // base64.
  sc_test::write_text(fs::path(copy.string() + ".minisig"), signature);
  // Joined with "&&", so verification starts only after a successful download and one exit status
  // reports a failure of either.
  const std::string pair_cmd = "curl -sS --cacert '" + feed.ca_file() + "' -o '" + copy.string() + "' '" + url +
                               "' && minisign -Vq -p '" + key.pub().string() + "' -m '" + copy.string() + "'";
  for (int i = 0; i < kRuns; ++i) {
    // Putting the three-byte "old" back before each run makes the size check below prove that this
    // run replaced the file.
    sc_test::write_text(target, "old");
    auto channel = std::make_shared<CountingChannel>();
    auto t0 = Clock::now();
    block_on(updates::install_update(*state, *u, channel));
    whole = std::min(whole, seconds_since(t0));
    // Both figures start at the same t0: this one stops at the "installing" message, the one above
    // when install_update is done.
    ours = std::min(ours, std::chrono::duration<double>(channel->verified_at - t0).count());
    messages = channel->messages;
    if (fs::file_size(target) != kSize) {
      std::fprintf(stderr, "the installed file has the wrong size\n");
      return 1;
    }

    t0 = Clock::now();
    if (std::system(pair_cmd.c_str()) != 0) {
      std::fprintf(stderr, "curl or minisign failed\n");
      return 1;
    }
    pair = std::min(pair, seconds_since(t0));
  }
  const double mib = static_cast<double>(kSize) / (1 << 20);
  std::printf(
      "update download step (download + verify), 100 MiB over loopback HTTPS: %.3f s (%.0f MiB/s, %zu progress messages)\n",
      ours, mib / ours, messages);
  std::printf("the whole install (with fsync and rename):                         %.3f s\n", whole);
  std::printf("curl download + minisign -V, same file:                              %.3f s (%.0f MiB/s)\n", pair,
              mib / pair);
  // Above 1 means the installer is faster: 0.40 s for the pair against 0.50 s here prints 0.80x.
  std::printf("speed relative to curl + minisign: %.2fx (aim: at least 0.80x)\n", pair / ours);

  block_on(state->db->close());
  return 0;
}
