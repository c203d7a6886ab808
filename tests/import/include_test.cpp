// Include on real files: globbing, scope, and the bounds that keep a file from hanging or
// flooding the reader.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "credentials/keygen.hpp"
#include "import/ssh_config.hpp"

using namespace spindlecrest;
namespace fs = std::filesystem;

namespace {

// Lays out real files in a temporary folder and checks which aliases, settings and warnings the
// ssh config reader draws from them. The main text goes through parse_ssh_config, which fills
// blocks and warnings, and resolve_ssh_hosts then turns the blocks into candidates, adding to the
// same warnings. Files must therefore be written before the main text is read, and an empty
// warnings list speaks for both steps.
struct IncludeTest : ::testing::Test {
  sc_test::TempDir dir;
  std::vector<HostBlock> blocks;
  std::vector<std::string> warnings;
  std::vector<ImportCandidate> candidates;

  void write(const std::string& name, const std::string& text) {
    fs::create_directories((dir.path / name).parent_path());
    sc_test::write_text(dir.path / name, text);
  }
  std::string path(const std::string& name) const { return (dir.path / name).string(); }
  // The main text is handed over as a string and never written to disk; the folder only serves as
  // the base for its Include lines.
  void read_main(const std::string& text) {
    parse_ssh_config(text, dir.path.string(), "/home/ann", 0, blocks, warnings);
    candidates = resolve_ssh_hosts(blocks, "/home/ann", warnings);
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& c : candidates) out.push_back(c.name);
    return out;
  }
  // The reference points into candidates, so it is good only until the next read replaces them. A
  // missing alias throws, which fails the test with the name.
  const ImportCandidate& named(const std::string& name) const {
    for (const auto& c : candidates) {
      if (c.name == name) return c;
    }
    throw std::runtime_error("no candidate " + name);
  }
};

TEST_F(IncludeTest, GlobsAsOpenSshDoes) {
  write("conf.d/b.conf", "Host b\n");
  write("conf.d/B.conf", "Host B2\n");
  write("conf.d/a.conf", "Host a\n");
  write("conf.d/.hidden.conf", "Host hidden\n");
  write("conf.d/c.CONF", "Host upper\n");
  write("conf.d/sub.conf/inner", "Host folder\n");
  write("elsewhere/linked", "Host linked\n");
  fs::create_symlink(dir.path / "elsewhere/linked", dir.path / "conf.d/l.conf");
  // This link matches the pattern but leads nowhere. A file found by a pattern is dropped
  // silently, while one named outright gets a warning, as NamedFilesThatCannotBeRead shows.
  fs::create_symlink(dir.path / "missing", dir.path / "conf.d/broken.conf");
  // Opening a FIFO that has no writer blocks, so a reader that did not check the file type first
  // would hang here.
  ASSERT_EQ(::mkfifo(path("conf.d/fifo.conf").c_str(), 0600), 0);
  write("multi/one/x.conf", "Host multi1\n");
  write("multi/two/x.conf", "Host multi2\n");
  // One Include line may hold several patterns, and one that matches nothing is no fault. The last
  // pattern spells out the dot, which is why hidden is found there and not by the first.
  read_main("Include conf.d/*.conf\nInclude m?lti/*/x.conf nothing/*.conf\nInclude conf.d/.h*.conf\n");
  // Byte order (upper case first), links followed, folders, FIFOs and dot files skipped silently.
  EXPECT_EQ(names(), (std::vector<std::string>{"B2", "a", "b", "linked", "multi1", "multi2", "hidden"}));
  // The streamed message is evaluated only on failure, so front() is not called on an empty list.
  EXPECT_TRUE(warnings.empty()) << warnings.front();
}

TEST_F(IncludeTest, RelativePathsResolveAgainstTheTopFolder) {
  // Resolved against the including file's own folder, this would look for sub/sub/second. The
  // included host comes first because an Include is expanded where it stands.
  write("sub/first", "Include sub/second\nHost first\n");
  write("sub/second", "Host second\n");
  write("home-rel", "Host tilde\n");
  // Calls the parser directly because the home folder must be the temporary one for ~/home-rel to
  // exist.
  parse_ssh_config("Include sub/first ~/home-rel\n", dir.path.string(), dir.path.string(), 0, blocks, warnings);
  candidates = resolve_ssh_hosts(blocks, dir.path.string(), warnings);
  EXPECT_EQ(names(), (std::vector<std::string>{"second", "first", "tilde"}));
  EXPECT_TRUE(warnings.empty());
}

TEST_F(IncludeTest, IncludeInsideAHostBlockKeepsItsScope) {
  // The first User line precedes any Host line of its file, so it falls under the Host web block
  // that holds the Include.
  write("web.conf",
        "User included\n"
        "Host web-db\n  User dbuser\n"
        "Host web web.backup\n  Port 2200\n");
  read_main(
      "Host web\n"
      "  Include web.conf\n"
      "  HostName web.example\n"
      "Host other\n"
      "  HostName other.example\n");
  // web-db and web.backup are only read for the alias web, so they are not aliases of their own.
  EXPECT_EQ(names(), (std::vector<std::string>{"web", "other"}));
  EXPECT_EQ(named("web").username, "included");
  EXPECT_EQ(named("web").port, 2200);
  EXPECT_EQ(named("web").host, "web.example");  // the line after the Include belongs to Host web again
  EXPECT_EQ(named("other").username, std::nullopt);
  EXPECT_EQ(named("other").port, 22);
}

TEST_F(IncludeTest, IncludeUnderMatchIsIgnored) {
  write("m.conf", "Host inmatch\n  User m\n");
  read_main("Match host nothing\n  Include m.conf\n  User after\nHost real\n");
  EXPECT_EQ(names(), std::vector<std::string>{"real"});
  EXPECT_EQ(named("real").username, std::nullopt);
}

TEST_F(IncludeTest, NamedFilesThatCannotBeRead) {
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  write("bad-utf8", "Host \xff\xfe\n");
  // 5u << 20 is 5 MiB, above the 4 MiB that the warning names.
  write("big", std::string(5u << 20, '#'));
  fs::create_directories(dir.path / "folder");
  // One unreadable name must not stop the names after it or the lines below, and the warnings keep
  // the order of the names.
  read_main("Include fifo /dev/zero missing bad-utf8 big folder\nHost after\n");
  EXPECT_EQ(names(), std::vector<std::string>{"after"});
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          "Could not read " + path("fifo") + ": not a regular file",
                          "Could not read /dev/zero: not a regular file",
                          "Could not read " + path("missing") + ": No such file or directory",
                          "Could not read " + path("bad-utf8") + ": not valid UTF-8",
                          "Could not read " + path("big") + ": larger than 4 MiB",
                          "Could not read " + path("folder") + ": not a regular file",
                      }));
}

TEST_F(IncludeTest, SelfIncludeStopsAtTheDepthLimit) {
  // Each level adds another Host s block, yet the alias is proposed once.
  write("self", "Include self\nHost s\n");
  read_main("Include self\n");
  EXPECT_EQ(warnings, std::vector<std::string>{"`Include` nesting too deep; stopped"});
  EXPECT_EQ(names(), std::vector<std::string>{"s"});
}

TEST_F(IncludeTest, FilesIncludingEachOtherStopAtTheReadLimit) {
  // Each file includes all three, so reads grow as 3, 9, 27 and so on: a depth limit alone would
  // still allow a flood.
  for (const char* name : {"loop/a", "loop/b", "loop/c"}) write(name, "Include loop/*\nHost h\n");
  read_main("Include loop/*\nInclude loop/a\n");
  // One cap warning, and each too-deep Include line is reported once however often it was read.
  EXPECT_EQ(std::count(warnings.begin(), warnings.end(), "`Include` read too many files; stopped"), 1);
  EXPECT_EQ(std::count(warnings.begin(), warnings.end(), "`Include` nesting too deep; stopped"), 3);
  // One cap warning and three depth warnings, one per file's Include line, leave room for no
  // other.
  EXPECT_EQ(warnings.size(), 4u);
  EXPECT_EQ(names(), std::vector<std::string>{"h"});
}

}  // namespace
