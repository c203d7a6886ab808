// Listing, creating, renaming and removing remote files through the client, against sftp-server.
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/app_error.hpp"
#include "ssh/sftp/remote_files.hpp"
#include "ssh/sftp/session_sftp.hpp"
#include "ssh_sftp/sftp_fixture.hpp"

namespace spindlecrest::ssh::sftp {
namespace {

namespace fs = std::filesystem;
using Body = sc_test::FaultStream::Body;
using sc_test::write_file;
using RemoteFilesTest = sc_test::SftpFixture;

// Checks the folder operations built on the SFTP client, together with path joining and the texts
// that users see for SFTP errors. Most tests build a real tree in dir, run an operation through
// the client and compare its result with the disk. Where the order of requests matters, or the
// server has to misbehave, hooks on the stream log, change or hold back packets. Hooks that record
// something do so under a mutex. Failures are caught as AppError, whose displayed text is compared
// whole.
AppError app_failure(std::function<Task<void>()> f) { return sc_test::failure<AppError>(f); }

// Keeps the order of the listing, which the tests on sorting depend on.
std::vector<std::string> names_of(const SftpListing& l) {
  std::vector<std::string> out;
  for (const auto& e : l.entries) out.push_back(e.name);
  return out;
}

// The pointer leads into the listing and is good only while that lives. A missing name gives null,
// which callers here do not check.
const SftpEntry* entry(const SftpListing& l, const std::string& name) {
  for (const auto& e : l.entries) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

TEST(SftpErrorText, TheTable) {
  struct Case {
    SftpError error;
    const char* text;
  };
  // In these cases the server's own text is used only for kFailure, and only if it is not empty.
  // "whatever it says" gives way to the fixed text for kNoSuchFile. Other codes fall back on their
  // names.
  const Case cases[] = {
      {SftpError(SftpError::Timeout, "timed out"), "The server stopped responding"},
      {SftpError(SftpError::Status, "", kNoSuchFile, "whatever it says"), "No such file or directory"},
      {SftpError(SftpError::Status, "", kPermissionDenied, ""), "Permission denied"},
      {SftpError(SftpError::Status, "", kFailure, "disk on fire"), "disk on fire"},
      {SftpError(SftpError::Status, "", kFailure, ""), "Failure"},
      {SftpError(SftpError::Status, "", kEof, ""), "Eof"},
      {SftpError(SftpError::Status, "", kOpUnsupported, ""), "Operation unsupported"},
      {SftpError(SftpError::Status, "", kBadMessage, ""), "Bad message"},
      {SftpError(SftpError::Io, "broken pipe"), "I/O: broken pipe"},
      {SftpError(SftpError::Unexpected, "unexpected packet"), "Unexpected packet"},
      {SftpError(SftpError::Protocol, "no file"), "no file"},
      {SftpError(SftpError::Closed, "the SFTP channel is closed"), "the SFTP channel is closed"},
  };
  for (const auto& c : cases) {
    auto e = sftp_error_message(c.error);
    EXPECT_EQ(e.kind(), ErrorKind::Ssh);
    EXPECT_EQ(e.display(), c.text);
  }
}

// A slash is added only where the folder does not already end in one, and an empty folder counts
// as the root. Slashes inside the folder are left alone, so "a//b" stays as it is.
TEST(SftpJoin, JoinRemote) {
  EXPECT_EQ(join_remote("/home/u", "a.txt"), "/home/u/a.txt");
  EXPECT_EQ(join_remote("/", "etc"), "/etc");
  EXPECT_EQ(join_remote("", "x"), "/x");
  EXPECT_EQ(join_remote("logs/", "x"), "logs/x");
  EXPECT_EQ(join_remote("a//b", "c"), "a//b/c");
}

TEST_F(RemoteFilesTest, ListingOrderKindsAndNames) {
  client = start_plain();
  // Upper and lower case are mixed on purpose: sorted by bytes, "Z" would come before "m".
  fs::create_directory(dir / "Z");
  fs::create_directory(dir / "m");
  for (auto n : {"B", "a", "c", "File", "file"}) write_file(dir / n, n);
  // One link leads to a folder and the next to nothing, since the listing treats the two
  // differently.
  fs::create_directory_symlink(dir / "m", dir / "linkdir");
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  // The byte 0xe9 is not valid UTF-8 here. The listing has to replace it, or the name could not go
  // out as JSON.
  write_file(dir / "caf\xe9", "latin-1");
  write_file(dir / "tab\tname", "");

  auto listing = block_on(list_remote_folder(client, dir.string()));
  EXPECT_EQ(listing.path, fs::canonical(dir).string());
  // Three folders and eight other entries make eleven, so "." and ".." are not among them.
  auto names = names_of(listing);
  // Folders first (the link to one among them), then one name order ignoring case.
  ASSERT_EQ(names.size(), 11u);
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 3),
            (std::vector<std::string>{"linkdir", "m", "Z"}));
  std::vector<std::string> rest(names.begin() + 3, names.end());
  // The three bytes after "caf" are the UTF-8 replacement character, standing in for the invalid
  // byte.
  std::vector<std::string> expected = {"a", "B", "c", "caf\xef\xbf\xbd", "dangling", "File", "file", "tab\tname"};
  // File and file keep the server's order, whichever it is.
  if (rest[5] == "file") std::swap(expected[5], expected[6]);
  EXPECT_EQ(rest, expected);

  // The kind comes from what the link leads to. With no target to ask about, "dangling" stays a
  // link.
  EXPECT_EQ(entry(listing, "linkdir")->kind, SftpEntryKind::Dir);
  EXPECT_EQ(entry(listing, "dangling")->kind, SftpEntryKind::Symlink);
  const auto* a = entry(listing, "a");
  EXPECT_EQ(a->kind, SftpEntryKind::File);
  EXPECT_EQ(a->size, 1u);
  EXPECT_EQ(a->path, listing.path + "/a");
  EXPECT_TRUE(a->modified.has_value());
  // Only the lower twelve bits may be set: a mode of 0100644 is given as 0644, without the file
  // type.
  EXPECT_EQ(*a->permissions & ~07777u, 0u);
  // The path is built from the name as shown, with the replacement character in it.
  EXPECT_EQ(entry(listing, "caf\xef\xbf\xbd")->path, listing.path + "/caf\xef\xbf\xbd");
  // The whole listing goes out as JSON.
  EXPECT_NO_THROW(to_json(listing).dump());
  // The fields keep the order they were written in. JSON objects sorted by key would begin with
  // "kind".
  EXPECT_EQ(to_json(*a).begin().key(), "name");
}

TEST_F(RemoteFilesTest, BlankPathListsTheCurrentFolder) {
  client = start_plain();
  // A path of spaces only counts as blank and means the server's current folder.
  auto listing = block_on(list_remote_folder(client, "   "));
  EXPECT_EQ(listing.path, fs::canonical(dir).string());
  // Spaces are not trimmed from a path that has other characters too, so " lead" must reach the
  // folder of exactly that name.
  fs::create_directory(dir / " lead");
  write_file(dir / " lead/x", "");
  EXPECT_EQ(names_of(block_on(list_remote_folder(client, " lead"))), std::vector<std::string>{"x"});
  // The error ends with the path as the caller gave it.
  auto missing = app_failure([&]() -> Task<void> { co_await list_remote_folder(client, dir.string() + "/none"); });
  EXPECT_EQ(missing.display(), "No such file or directory: " + dir.string() + "/none");
}

// Every NAME reply with its entries' attributes dropped.
void strip_name_attributes(Body& b) {
  if (b[0] != kName) return;
  // The fields start after the type and id, five bytes into the body.
  PacketReader r({b.data() + 5, b.size() - 5});
  auto names = parse_names(r);
  PacketWriter w(kName);
  // The request's id is carried over, or the client could not match the new reply.
  w.u32(sc_test::FaultStream::be32(&b[1])).u32(static_cast<std::uint32_t>(names.size()));
  // A flags word of zero takes the place of each entry's attributes.
  for (const auto& n : names) w.string(n.name).string(n.long_name).u32(0);
  auto packet = w.finish();
  // Only the four length bytes are dropped, because a hook's body begins with the type.
  b.assign(packet.begin() + 4, packet.end());
}

TEST_F(RemoteFilesTest, EntriesWithoutAttributes) {
  sc_test::FaultStream* fault = nullptr;
  client = start_faulty(fault);
  fault->on_reply = strip_name_attributes;
  fs::create_directory(dir / "sub");
  write_file(dir / "f", "12345");
  auto listing = block_on(list_remote_folder(client, dir.string()));
  ASSERT_EQ(listing.entries.size(), 2u);
  for (const auto& e : listing.entries) {
    // Without attributes even the folder "sub" is of kind Other, and the size of "f" is 0, not 5.
    // Time and permissions stay absent and become null in the JSON.
    EXPECT_EQ(e.kind, SftpEntryKind::Other) << e.name;
    EXPECT_EQ(e.size, 0u);
    EXPECT_FALSE(e.modified.has_value());
    EXPECT_FALSE(e.permissions.has_value());
    EXPECT_EQ(to_json(e).dump(), R"({"name":")" + e.name + R"(","path":")" + e.path +
                                     R"(","kind":"other","size":0,"modified":null,"permissions":null})");
  }
}

TEST_F(RemoteFilesTest, MkdirAndRename) {
  client = start_plain();
  auto d = dir.string();
  block_on(make_remote_folder(client, d + "/new"));
  EXPECT_TRUE(fs::is_directory(dir / "new"));
  // Parents are not created on the way: a folder inside a missing one is an error.
  EXPECT_EQ(app_failure([&] { return make_remote_folder(client, d + "/no/parent"); }).display(),
            "No such file or directory: " + d + "/no/parent");

  write_file(dir / "a", "A");
  write_file(dir / "b", "B");
  // An existing target is refused, not replaced. Both files are read afterwards to show that
  // neither was touched.
  auto clash = app_failure([&] { return rename_remote(client, d + "/a", d + "/b"); });
  EXPECT_EQ(clash.kind(), ErrorKind::Validation);
  EXPECT_EQ(clash.display(), d + "/b already exists");
  EXPECT_EQ(sc_test::read_file(dir / "a"), "A");
  EXPECT_EQ(sc_test::read_file(dir / "b"), "B");
  block_on(rename_remote(client, d + "/a", d + "/c"));
  EXPECT_EQ(sc_test::read_file(dir / "c"), "A");
  EXPECT_FALSE(fs::exists(dir / "a"));
}

TEST_F(RemoteFilesTest, RemovalWalksDepthFirstAndRemovesFoldersLast) {
  sc_test::FaultStream* fault = nullptr;
  client = start_faulty(fault);
  std::mutex m;
  std::vector<std::string> log;
  // The log takes the requests in the order the client sends them, and returning true lets each go
  // on to the server.
  fault->on_request = [&](const Body& b) {
    if (b[0] == kRemove || b[0] == kRmdir || b[0] == kOpendir) {
      PacketReader r({b.data() + 5, b.size() - 5});
      // In all three requests the path is the first field after the id.
      auto path = r.string();
      std::lock_guard lock(m);
      log.push_back(std::string(b[0] == kRemove  ? "rm "
                                : b[0] == kRmdir ? "rmdir "
                                                 : "read ") +
                    fs::path(path).lexically_relative(dir).string());
    }
    return true;
  };
  for (auto sub : {"top/x", "top/y"}) fs::create_directories(dir / sub);
  write_file(dir / "top/f", "");
  write_file(dir / "top/x/fx", "");
  write_file(dir / "top/y/fy", "");
  fs::create_directory(dir / "kept");
  write_file(dir / "kept/inside", "");
  // The link inside the tree leads to a folder outside it. A removal that followed it would delete
  // "kept/inside".
  fs::create_directory_symlink(dir / "kept", dir / "top/link");
  block_on(remove_remote(client, (dir / "top").string()));
  EXPECT_FALSE(fs::exists(dir / "top"));
  EXPECT_TRUE(fs::exists(dir / "kept/inside"));
  // The subfolders in the reverse of the server's order; the folders after every file.
  std::vector<std::string> rmdirs;
  // Picking out the folder removals leaves their order, while log still shows what came between
  // them.
  for (const auto& l : log) {
    if (l.rfind("rmdir ", 0) == 0) rmdirs.push_back(l);
  }
  ASSERT_EQ(rmdirs.size(), 3u);
  EXPECT_EQ(rmdirs.back(), "rmdir top");
  // The first rmdir is the third entry from the end of the log. With three in all, no file is
  // removed and no folder read once folders start to go.
  EXPECT_EQ(log.end() - std::find(log.begin(), log.end(), rmdirs.front()), 3);
  // The server decides whether x or y comes first, so the test looks up which one was read first.
  auto first_sub_read =
      std::find_if(log.begin(), log.end(), [](auto& l) { return l == "read top/x" || l == "read top/y"; });
  ASSERT_NE(first_sub_read, log.end());
  // The folder read first is removed last of the two.
  EXPECT_EQ(rmdirs[1], "rmdir " + first_sub_read->substr(5));
  // The files of a folder are removed before any of its subfolders is read.
  EXPECT_LT(std::find(log.begin(), log.end(), "rm top/f"), first_sub_read);

  // A link to a folder goes alone; an empty folder with one read.
  fs::create_directory_symlink(dir / "kept", dir / "alias");
  // The path is itself a link, so only the link may go.
  block_on(remove_remote(client, (dir / "alias").string()));
  EXPECT_FALSE(fs::is_symlink(fs::symlink_status(dir / "alias")));
  EXPECT_TRUE(fs::exists(dir / "kept/inside"));
  fs::create_directory(dir / "empty");
  block_on(remove_remote(client, (dir / "empty").string()));
  EXPECT_FALSE(fs::exists(dir / "empty"));
  EXPECT_EQ(app_failure([&] { return remove_remote(client, (dir / "none").string()); }).display(),
            "No such file or directory: " + (dir / "none").string());
}

// A NAME reply body for request `id`.
Body name_reply(std::uint32_t id, const std::vector<std::pair<std::string, Attributes>>& names) {
  // The reply is built the way the hooks see one, starting at the type byte. The long name is left
  // empty.
  PacketWriter w(kName);
  w.u32(id).u32(static_cast<std::uint32_t>(names.size()));
  for (const auto& [name, attrs] : names) w.string(name).string("").attrs(attrs);
  auto packet = w.finish();
  return Body(packet.begin() + 4, packet.end());
}

TEST_F(RemoteFilesTest, AFolderThatNeverEndsStopsAtTheCapWithAClearError) {
  struct Case {
    std::size_t name_size, per_batch;
    std::string text;
  };
  // Each case reaches its own limit first. Names of 8 bytes meet 100,000 entries after 100
  // batches, with under 1 MB of names. At 800 bytes a name, a batch of 300 adds 240,000 bytes, so
  // 64 MiB is passed in batch 280, at 84,000 entries.
  const Case cases[] = {
      {8, 1000, "More than 100,000 entries (open the folder from a terminal): "},
      {800, 300, "More than 64 MiB of names (open the folder from a terminal): "},
  };
  for (const auto& c : cases) {
    sc_test::FaultStream* fault = nullptr;
    client = start_faulty(fault);
    std::mutex m;
    std::set<std::uint32_t> reads;
    bool endless = true;
    std::size_t batches = 0, next = 0;
    fault->on_request = [&](const Body& b) {
      std::lock_guard lock(m);
      // A status reply carries only an id, so the ids of the READDIR requests are kept to tell the
      // end of a folder from other statuses.
      if (b[0] == kReaddir) reads.insert(sc_test::FaultStream::be32(&b[1]));
      return true;
    };
    // Every end of the folder becomes another batch of new names.
    fault->on_reply = [&](Body& b) {
      std::lock_guard lock(m);
      auto id = sc_test::FaultStream::be32(&b[1]);
      // Ends after far more than any cap, so a client without one fails here instead of hanging.
      if (!endless || b[0] != kStatus || !reads.contains(id) || batches == 1000) return;
      std::vector<std::pair<std::string, Attributes>> names;
      for (std::size_t i = 0; i < c.per_batch; ++i) {
        // The running number makes each name new across all batches.
        auto n = std::to_string(next++);
        // The number is filled up with "x" to the wanted length, so 7 becomes "7xxxxxxx". The
        // min() keeps the unsigned subtraction from wrapping when the number is longer than that.
        names.emplace_back(n + std::string(c.name_size - std::min(c.name_size, n.size()), 'x'), Attributes{});
      }
      b = name_reply(id, names);
      ++batches;
    };
    // The client has to give up by itself, since the hook goes on turning each end of the folder
    // into more names.
    auto e = app_failure([&]() -> Task<void> { co_await list_remote_folder(client, dir.string()); });
    EXPECT_EQ(e.display(), c.text + fs::canonical(dir).string());
    // It stopped at the cap: no more batches were asked for than the cap needs.
    std::size_t asked = 0;
    {
      std::lock_guard lock(m);
      // The count is taken and the hook switched off under one lock, so no batch slips in between.
      // From then on the server's replies pass unchanged.
      asked = batches;
      endless = false;
    }
    // One batch over the limit is allowed, as the client can count the entries only once a batch
    // has arrived.
    EXPECT_LE(asked * c.per_batch, SftpClient::kMaxFolderEntries + c.per_batch) << c.text;
    // The client goes on: the next listing is the folder as it is.
    EXPECT_TRUE(block_on(list_remote_folder(client, dir.string())).entries.empty()) << c.text;
  }
}

TEST_F(RemoteFilesTest, ARemovalOfAnEndlessTreeStopsAtTheDepthBoundAndRemovesNothing) {
  sc_test::FaultStream* fault = nullptr;
  client = start_faulty(fault);
  fs::create_directory(dir / "top");
  write_file(dir / "top/kept", "");
  const std::string top = (dir / "top").string();
  std::mutex m;
  std::set<std::uint32_t> reads;
  std::size_t opened = 0;
  // Every folder holds a folder "d" (each opened as top itself), and so on without end.
  fault->on_request = [&](Body& b) {
    std::lock_guard lock(m);
    // As in the test above, the ids tell replies to READDIR from other NAME replies, such as the
    // one to a realpath.
    if (b[0] == kReaddir) reads.insert(sc_test::FaultStream::be32(&b[1]));
    // Bounded for a client without a bound: the server's own answer ends it then.
    if (b[0] == kOpendir && ++opened <= 2000) {
      // The request keeps its id but now opens top, whatever path the client asked for. The server
      // can answer it although "d" does not exist.
      PacketWriter w(kOpendir);
      w.u32(sc_test::FaultStream::be32(&b[1])).string(top);
      auto packet = w.finish();
      b.assign(packet.begin() + 4, packet.end());
    }
    // Removals are held back from the server. A client that sent one would wait in vain and fail
    // with another text than the one expected below.
    return b[0] != kRemove && b[0] != kRmdir;
  };
  fault->on_reply = [&](Body& b) {
    std::lock_guard lock(m);
    auto id = sc_test::FaultStream::be32(&b[1]);
    // Only batches of names are replaced. The end of each folder stays as the server sent it, so
    // reading one folder does end, and it is the depth that has no limit.
    if (b[0] != kName || !reads.contains(id)) return;
    Attributes folder;
    // The type bits make "d" a folder to the client, which then goes down into it.
    folder.permissions = kTypeDir | 0755;
    b = name_reply(id, {{"d", folder}});
  };
  auto e = app_failure([&] { return remove_remote(client, top); });
  EXPECT_EQ(e.display(), "Folders nested more than 512 deep (remove the folder from a terminal): " + top);
  // These are top and 512 folders below it. The next level is refused without being opened.
  EXPECT_EQ(opened, 513u);
  // The file lies in top, the first folder read, yet it is still there: nothing may be removed
  // until the whole tree is known to be within the bound.
  EXPECT_TRUE(fs::exists(dir / "top/kept"));
}

}  // namespace
}  // namespace spindlecrest::ssh::sftp
