// The SFTP commands through the dispatcher on a session from ssh_open against the sshd fixture.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "ssh_session/session_fixture.hpp"
#include "support/temp_dir.hpp"

namespace sc_test {
namespace {

namespace fs = std::filesystem;

// Reads raw bytes with no newline translation. A file that cannot be opened gives an empty string,
// so a missing file shows up as a failed comparison.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
// The stream is a temporary that closes at the end of the statement, so the data is in the file
// before the caller goes on.
void write_all(const fs::path& p, const std::string& data) { std::ofstream(p, std::ios::binary) << data; }

// Each test gets its own connected session, plus a `remote` and a `local` folder under one
// temporary directory. The server works on the same file system, so the tests can check its side
// directly with std::filesystem.
class SftpCommandsTest : public SessionFixture {
 protected:
  void SetUp() override {
    SessionFixture::SetUp();
    // A skip in the base SetUp returns only from that function. Without this check the rest would
    // run against a server that was never started.
    if (IsSkipped()) return;
    register_sftp_commands(dispatcher);
    fs::create_directory(dir / "remote");
    fs::create_directory(dir / "local");
    auto cred = credential("k", CredType::Key, std::nullopt, sshd->file("user_key"));
    auto s = open(connection("box", sshd->port, "root", cred));
    // The order is fixed: the connection waits on the host key question, and only the "yes" lets
    // it go on to "connected".
    s.channel->next("hostKey");
    reply(s.id, "yes");
    ASSERT_FALSE(s.channel->next("connected").is_null());
    session = s.id;
  }
  // Sets the fixture's session id over any given one, so a call with a foreign id has to go to the
  // dispatcher directly.
  Answer sftp(const std::string& command, Json args) {
    args["sessionId"] = session;
    return call(dispatcher, command, args);
  }
  // Starts a transfer on a fresh channel; the id and the channel.
  std::pair<std::string, std::shared_ptr<RecordingChannel>> transfer(const std::string& direction,
                                                                     const fs::path& remote, const fs::path& local,
                                                                     bool overwrite) {
    // A new name for each transfer keeps its events apart from those of earlier ones. The channel
    // is set up before the command is sent, so it is there for the first event.
    std::string name = "t" + std::to_string(++channels);
    auto ch = shell.recording(name);
    auto a = sftp("sftp_transfer", {{"direction", direction},
                                    {"remotePath", remote.string()},
                                    {"localPath", local.string()},
                                    {"overwrite", overwrite},
                                    {"channel", name}});
    // Success here means only that the transfer was accepted, and the reply is its id as a JSON
    // string. How it ended, including a clash with an existing file, arrives on the channel.
    EXPECT_TRUE(a.ok) << a.text;
    return {a.ok ? Json::parse(a.text).get<std::string>() : "", ch};
  }

  sc_test::TempDir dir{"sc-sftp-cmd"};
  std::string session;
};

TEST_F(SftpCommandsTest, FolderCommandsChangeTheServersFolder) {
  auto r = dir / "remote";
  fs::create_directory(r / "Z");
  // The last name is three bytes that are not valid UTF-8. The listing must still be valid JSON,
  // so each bad byte comes back as U+FFFD, written below as ef bf bd.
  for (auto n : {"B", "a", "c", "\xe9t\xe9"}) write_all(r / n, n);
  auto listed = sftp("sftp_list", {{"path", r.string()}});
  ASSERT_TRUE(listed.ok) << listed.text;
  auto listing = Json::parse(listed.text);
  EXPECT_EQ(listing["path"], r.string());
  std::vector<std::string> names;
  for (const auto& e : listing["entries"]) names.push_back(e["name"]);
  // Folders come first, then names without regard to case: "Z" leads as a folder, and "a" stands
  // before "B", which plain byte order would reverse.
  EXPECT_EQ(names, (std::vector<std::string>{"Z", "a", "B", "c", "\xef\xbf\xbdt\xef\xbf\xbd"}));
  EXPECT_EQ(listing["entries"][0]["kind"], "dir");
  EXPECT_EQ(listing["entries"][1]["path"], (r / "a").string());

  EXPECT_TRUE(sftp("sftp_mkdir", {{"path", (r / "new").string()}}).ok);
  EXPECT_TRUE(fs::is_directory(r / "new"));
  // A rename does not replace an existing target, and the source survives the refusal: the next
  // rename moves the same file.
  auto clash = sftp("sftp_rename", {{"from", (r / "a").string()}, {"to", (r / "B").string()}});
  EXPECT_FALSE(clash.ok);
  EXPECT_EQ(clash.text, (r / "B").string() + " already exists");
  EXPECT_TRUE(sftp("sftp_rename", {{"from", (r / "a").string()}, {"to", (r / "new/a2").string()}}).ok);
  EXPECT_EQ(read_all(r / "new/a2"), "a");
  // The folder still holds `a2`, so this also shows that removal takes the contents along.
  EXPECT_TRUE(sftp("sftp_remove", {{"path", (r / "new").string()}}).ok);
  EXPECT_FALSE(fs::exists(r / "new"));

  struct Refusal {
    std::string command;
    Json args;
    std::string text;
  };
  const Refusal refusals[] = {
      // Each names the path it is about.
      {"sftp_list", {{"path", (r / "none").string()}}, "No such file or directory: " + (r / "none").string()},
      {"sftp_mkdir",
       {{"path", (r / "no/parent").string()}},
       "No such file or directory: " + (r / "no/parent").string()},
      {"sftp_remove", {{"path", (r / "none").string()}}, "No such file or directory: " + (r / "none").string()},
      {"sftp_rename",
       {{"from", (r / "none").string()}, {"to", (r / "other").string()}},
       "No such file or directory: " + (r / "none").string()},
      {"sftp_list", {{"path", "/"}, {"sessionId", "nobody"}}, "session not found"},
  };
  for (const auto& f : refusals) {
    auto args = f.args;
    // Only the "nobody" case brings its own session id; the others get the live one.
    if (!args.contains("sessionId")) args["sessionId"] = session;
    auto a = call(dispatcher, f.command, args);
    EXPECT_FALSE(a.ok) << f.command;
    EXPECT_EQ(a.text, f.text) << f.command;
  }
}

TEST_F(SftpCommandsTest, TransfersKeepTheBytesAndACancelKeepsTheUsersFile) {
  std::string data(8 << 20, '\0');
  // A fixed seed makes the run repeatable, and random bytes reveal a chunk that was lost, repeated
  // or misplaced, which a uniform fill would hide.
  std::mt19937 rng(9);
  for (auto& ch : data) ch = static_cast<char>(rng());
  write_all(dir / "local/src", data);
  auto [up, up_ch] = transfer("upload", dir / "remote/copy", dir / "local/src", false);
  // Waiting for "done" is needed before the download, which reads the file this upload writes.
  EXPECT_EQ(up_ch->next("done")["transferred"], data.size());
  auto [down, down_ch] = transfer("download", dir / "remote/copy", dir / "local/back", false);
  EXPECT_EQ(down_ch->next("done")["transferred"], data.size());
  // Compared as a bool so that a mismatch does not print both 8 MiB strings.
  EXPECT_TRUE(read_all(dir / "local/back") == data);

  auto [again, again_ch] = transfer("download", dir / "remote/copy", dir / "local/back", false);
  EXPECT_EQ(again_ch->next("failed")["message"], (dir / "local/back").string() + " already exists");

  // A cancel over an existing file leaves it whole, and no temporary behind.
  std::string big(64 << 20, 'b');
  write_all(dir / "local/big", big);
  write_all(dir / "remote/kept", "the user's file");
  auto [id, ch] = transfer("upload", dir / "remote/kept", dir / "local/big", true);
  EXPECT_TRUE(call(dispatcher, "sftp_cancel", {{"transferId", id}}).ok);
  EXPECT_FALSE(ch->next("cancelled").is_null());
  EXPECT_EQ(read_all(dir / "remote/kept"), "the user's file");
  for (const auto& e : fs::directory_iterator(dir / "remote")) EXPECT_NE(e.path().extension(), ".part") << e.path();
  // Cancelling a transfer that has already ended is answered with null and is not an error, so a
  // late cancel does no harm.
  EXPECT_EQ(call(dispatcher, "sftp_cancel", {{"transferId", id}}).text, "null");

  // A bad direction is refused in the reply itself, unlike a file clash, which is reported on the
  // channel.
  auto bad = sftp(
      "sftp_transfer",
      {{"direction", "sideways"}, {"remotePath", "x"}, {"localPath", "y"}, {"overwrite", false}, {"channel", "t0"}});
  EXPECT_FALSE(bad.ok);
  EXPECT_NE(bad.text.find("`upload` or `download`"), std::string::npos) << bad.text;
}

}  // namespace
}  // namespace sc_test
