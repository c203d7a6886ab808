/*
 * Tests installing a found release over an AppImage, from the refusals made up front to the
 * signature check, the replacement and the restart. The fixture points the updater at a small file
 * in a temporary folder and gives it a fresh public key; publish() then puts a signed release on
 * the feed and runs a check, since install() needs a remembered release. Tests judge the outcome
 * by the target's bytes, the names left in its folder, the progress messages, and the recorded
 * stops, starts and restarts.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "updates/signing.hpp"
#include "updates/update_fixture.hpp"

using namespace spindlecrest;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Sorted because a directory iterator gives no fixed order. Tests use the list to show that no
// partial download stays beside the AppImage.
std::vector<std::string> folder_names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

struct UpdateInstall : sc_test::UpdateFixture {
  sc_test::SigningKey key;
  // Must be declared before target, which is built from it when the fixture is constructed.
  sc_test::TempDir dir{"sc-update-appimage"};
  fs::path target = dir / "Spindlecrest.AppImage";
  const std::string old_bytes = "#!/bin/sh\necho old\n";
  std::string release_bytes;

  void SetUp() override {
    UpdateFixture::SetUp();
    sc_test::write_text(target, old_bytes);
    // Set without execute bits, so the 0755 seen after an install must come from the install.
    fs::permissions(target, fs::perms(0644));
    updates->config.bundle = updates::BundleKind::AppImage;
    updates->config.appimage = target.string();
    updates->config.public_key = key.pub_base64();
    // 19 bytes of script and 3 MiB of filler, enough to arrive in several pieces and give several
    // progress messages.
    release_bytes = "#!/bin/sh\necho new\n" + std::string(3 * 1024 * 1024, 'n');
  }

  // The feed offers 1.2.0 at /release.bin with `signature`, serving `served` there.
  void publish(const std::string& served, const std::string& signature, bool chunked = false, int status = 200) {
    const std::string description = release_json("1.2.0", feed.base() + "/release.bin", sc_test::base64(signature));
    // Captured by copy, because the feed calls this after publish() has returned and its arguments
    // may be gone.
    feed.set_handler([=](const sc_test::HttpsFeed::Request& r) {
      sc_test::HttpsFeed::Reply reply;
      if (r.target == "/release.bin") {
        reply.status = status;
        reply.body = served;
        reply.chunked = chunked;
      } else {
        reply.body = description;
      }
      return reply;
    });
    auto a = call("check_for_update");
    ASSERT_TRUE(a.ok) << a.text;
  }
  sc_test::Answer install() { return call("install_update", Json{{"channel", "progress"}}); }
  std::size_t downloads() {
    std::size_t n = 0;
    for (auto& r : feed.requests()) n += r.target == "/release.bin";
    return n;
  }
};

}  // namespace

// Nothing has been published here, so the order of the tests shows in the errors: an unfit kind is
// refused before the missing release is noticed, and an AppImage gets as far as "update not
// found".
TEST_F(UpdateInstall, CopiesThatCannotUpdateThemselvesRefuseFirst) {
  for (auto kind : {updates::BundleKind::None, updates::BundleKind::Deb, updates::BundleKind::Rpm,
                    updates::BundleKind::Msi, updates::BundleKind::Nsis}) {
    updates->config.bundle = kind;
    auto a = install();
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.text, "This copy can't update itself. Download the new version from spindlecrest.example");
    EXPECT_FALSE(status()["canInstall"]);
  }
  updates->config.bundle = updates::BundleKind::AppImage;
  EXPECT_TRUE(status()["canInstall"]);
  EXPECT_EQ(install().text, "update not found");
}

TEST_F(UpdateInstall, TargetIsCheckedBeforeAnythingIsFetched) {
  // With a release ready to fetch, the zero downloads at the end are due to the target checks
  // alone.
  publish(release_bytes, key.sign_bytes(release_bytes));
  fs::create_directory(dir / "folder");
  struct Case {
    std::optional<std::string> appimage;
    std::string error;
  } cases[] = {
      {std::nullopt, "Couldn't install the update: APPIMAGE is not set"},
      {"Spindlecrest.AppImage", "Couldn't install the update: APPIMAGE is not an absolute path"},
      {(dir / "folder").string(),
       "Couldn't install the update: " + (dir / "folder").string() + " is not a regular file"},
      {(dir / "missing").string(),
       "Couldn't install the update: " + (dir / "missing").string() + " is not a regular file"},
  };
  for (const auto& c : cases) {
    updates->config.appimage = c.appimage;
    auto a = install();
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.text, c.error);
  }
  EXPECT_EQ(downloads(), 0u);
}

TEST_F(UpdateInstall, SignedReleaseReplacesTheAppImageAndRestarts) {
  for (bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "without Content-Length" : "with Content-Length");
    // The second pass starts with a new recorder, an empty restart list and the old bytes, so it
    // cannot pass on what the first left behind.
    shell.recorder = std::make_shared<sc_test::RecordingChannel>();
    restarts.clear();
    sc_test::write_text(target, old_bytes);
    publish(release_bytes, key.sign_bytes(release_bytes), chunked);
    auto a = install();
    ASSERT_TRUE(a.ok) << a.text;
    EXPECT_EQ(a.text, "null");

    auto messages = shell.recorder->messages();
    ASSERT_GE(messages.size(), 3u) << "several pieces, then installing";
    std::uint64_t last = 0;
    // Stops one short of the end, as the last message is "installing". The counts before it must
    // rise strictly and finish at the full size.
    for (std::size_t i = 0; i + 1 < messages.size(); ++i) {
      const auto& m = messages[i];
      EXPECT_EQ(m["kind"], "downloading");
      EXPECT_GT(m["downloaded"].get<std::uint64_t>(), last);
      last = m["downloaded"].get<std::uint64_t>();
      if (chunked) {
        EXPECT_TRUE(m["total"].is_null());
      } else {
        EXPECT_EQ(m["total"], release_bytes.size());
      }
    }
    EXPECT_EQ(last, release_bytes.size());
    EXPECT_EQ(messages.back().dump(), R"({"kind":"installing"})");

    EXPECT_EQ(sc_test::read_text(target), release_bytes);
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    // The mask keeps the permission bits along with setuid, setgid and sticky, so none of those
    // three may be set.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(folder_names(dir), std::vector<std::string>{"Spindlecrest.AppImage"});
    ASSERT_EQ(restarts.size(), 1u);
    EXPECT_EQ(restarts[0], target);
  }
  // Not reset between passes: one stop for each of the two installs, and no start, because the
  // restart takes over.
  EXPECT_EQ(stops, 2);
  EXPECT_EQ(starts, 0);
  auto lines = logs.texts(log::kUpdates);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "installing update 1.2.0"), lines.end());
}

TEST_F(UpdateInstall, PageThatFallsBehindMissesOnlyIntermediateCounts) {
  publish(release_bytes, key.sign_bytes(release_bytes));
  // Behind from the second message on.
  shell.recorder->on_message = [this](const Json&) { shell.recorder->queued = 1 << 20; };
  auto a = install();
  ASSERT_TRUE(a.ok) << a.text;
  auto messages = shell.recorder->messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0]["kind"], "downloading");
  EXPECT_EQ(messages[1].dump(), R"({"kind":"installing"})");
  EXPECT_EQ(sc_test::read_text(target), release_bytes);
}

TEST_F(UpdateInstall, BadDownloadsLeaveTheAppImageAlone) {
  sc_test::SigningKey stranger;
  std::string tampered = release_bytes;
  // Flips one bit in the filler, turning an 'n' into an 'o'. The length stays the same, so it is
  // left to the signature to show the change.
  tampered[100] ^= 1;
  struct Case {
    // The errors tell the causes apart: changed bytes under the right key do not match, while
    // intact bytes signed by a stranger are refused for the key. A 404 fails even though its
    // signature is valid for the release.
    const char* name;
    std::string served;
    std::string signature;
    int status;
    std::string error;
  } cases[] = {
      {"tampered", tampered, key.sign_bytes(release_bytes), 200,
       "Couldn't download the update: the signature does not match the file"},
      {"a stranger's signature", release_bytes, stranger.sign_bytes(release_bytes), 200,
       "Couldn't download the update: the signature was made with another key"},
      {"no signature", release_bytes, "", 200, "Couldn't download the update: malformed signature"},
      {"legacy signature", release_bytes, key.sign_bytes(release_bytes, true), 200,
       "Couldn't download the update: legacy signatures are not accepted"},
      {"not found", "gone", key.sign_bytes(release_bytes), 404,
       "Couldn't download the update: server answered HTTP 404"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs.clear();
    publish(c.served, c.signature, false, c.status);
    auto a = install();
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.text, c.error);
    EXPECT_EQ(sc_test::read_text(target), old_bytes);
    EXPECT_EQ(folder_names(dir), std::vector<std::string>{"Spindlecrest.AppImage"});
    // 30 is the length of "Couldn't download the update: ", so the log must give the same reason
    // as the answer.
    EXPECT_EQ(logs.texts(log::kUpdates).back(), "update download failed: " + c.error.substr(30));
  }
  EXPECT_EQ(stops, 0);
  EXPECT_TRUE(restarts.empty());

  // The last publish left a release remembered, so this install gets past "update not found" and
  // fails for want of a key.
  updates->config.public_key.clear();
  EXPECT_EQ(install().text, "Couldn't download the update: this build has no update signing key");
}

TEST_F(UpdateInstall, FailedRenameRestartsNetworkingAndKeepsTheRelease) {
  publish(release_bytes, key.sign_bytes(release_bytes));
  // The AppImage turns into a non-empty folder while the download runs.
  shell.recorder->on_message = [this, done = false](const Json&) mutable {
    if (done) return;
    done = true;
    fs::remove(target);
    fs::create_directory(target);
    sc_test::write_text(target / "inside", "x");
  };
  auto a = install();
  EXPECT_FALSE(a.ok);
  // Just the start is compared, as the system's own reason follows.
  EXPECT_EQ(a.text.rfind("Couldn't install the update: could not replace " + target.string() + ": ", 0), 0u) << a.text;
  EXPECT_EQ(stops, 1);
  // The start makes up for the stop that came before the failed rename, since the program goes on
  // running.
  EXPECT_EQ(starts, 1);
  EXPECT_TRUE(restarts.empty());
  EXPECT_EQ(folder_names(dir), std::vector<std::string>{"Spindlecrest.AppImage"});
  EXPECT_EQ(folder_names(target), std::vector<std::string>{"inside"});
  // The release is still offered, so the install can be tried again.
  EXPECT_EQ(status()["available"]["version"], "1.2.0");
}

TEST(UpdateRestart, FailedExecIsAnError) {
  sc_test::TempDir dir("sc-update-restart");
  auto file = dir / "not-executable";
  sc_test::write_text(file, "data");
  fs::permissions(file, fs::perms(0644));
  try {
    // A successful call would replace this test process, so coming back without an exception is a
    // failure too.
    updates::restart_into(file);
    ADD_FAILURE() << "returned";
  } catch (const AppError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::Io);
    EXPECT_NE(e.text().find("could not start " + file.string()), std::string::npos) << e.text();
  }
}
