// The MobaXterm reader: sections, folders as tags, SSH sessions and the one summary warning.
#include <gtest/gtest.h>

#include "import/mobaxterm.hpp"

using namespace spindlecrest;

namespace {

// An SSH session description with `parts` as its settings field.
std::string ssh(const std::vector<std::string>& parts) {
  std::string field;
  // The position in the list is the position of the setting: {"", "h", "22"} becomes "%h%22", with
  // the host at 1, the port at 2 and the user at 3.
  for (std::size_t i = 0; i < parts.size(); ++i) field += (i ? "%" : "") + parts[i];
  // A percent sign also occurs after the settings field, so the reader has to split at # first;
  // otherwise the user root would carry the tail with it.
  return "#109#" + field + "#MobaFont%10#0# #-1";
}

std::vector<std::string> key_parts(const std::string& key) {
  // Fifteen entries make index 14, the key path, the last one. The port and user stay empty.
  std::vector<std::string> p(15, "");
  p[1] = "h";
  p[14] = key;
  return p;
}

TEST(Mobaxterm, FolderTags) {
  struct Case {
    const char* path;
    std::vector<std::string> tags;
  } cases[] = {
      {"Production Servers\\Web/App", {"production-servers", "web-app"}}, {"env:prod", {"envprod"}},    {"", {}},
      {"  Über  Ölung \\\\ - x - \\a,b", {"über-ölung", "x", "ab"}},      {"dup\\dup", {"dup", "dup"}},
  };
  // Levels are split at backslashes and lowercased, also beyond ASCII. A run of spaces becomes one
  // dash, a slash becomes a dash, and colons and commas vanish. A level with nothing left gives no
  // tag, but repeated levels are kept.
  for (const auto& c : cases) EXPECT_EQ(folder_path_tags(c.path), c.tags) << c.path;
}

TEST(Mobaxterm, Sessions) {
  const std::string text =
      "\xEF\xBB\xBF[Bookmarks]\r\n"
      "SubRep=\n"
      "ImgNum=42\n"
      "top=" +
      ssh({"", "top.example", "", "root"}) +
      "\n"
      "SubRep=Production Servers\\Web\n"
      "  web 1 = " +
      ssh({"", " web1 ", "2222", ""}) +
      "\n"
      "rdp=#91#4%rdp.example%3389\n"
      "telnet=#98#1%t\n"
      "vnc=#128#x\n"
      "blank=" +
      ssh({"", "  ", "22"}) +
      "\n"
      " \u00A0= " +
      ssh({"", "nameless.example"}) +
      "\n"
      "nohash=plain text\n"
      "noequals line\n"
      "short=#109#\n"
      "[Bookmarks_1]\n"
      "keyed=" +
      ssh(key_parts("_ProfileDir_\\.ssh\\id_rsa")) +
      "\n"
      "drive=" +
      ssh(key_parts("_CurrentDrive_\\keys\\id")) +
      "\n"
      "few=" +
      ssh({"", "h", "x", "u"}) +
      "\n"
      "[Other]\n"
      "ignored=" +
      ssh({"", "other.example"}) + "\n";
  // The five are top, web 1, keyed, drive and few. Entries with a blank host, a blank name or no
  // usable description are dropped without a warning, as is the whole of [Other].
  auto r = read_mobaxterm_sessions(text, "/home/ann");
  ASSERT_EQ(r.candidates.size(), 5u);
  const auto& top = r.candidates[0];
  EXPECT_EQ(top.name, "top");
  EXPECT_EQ(top.host, "top.example");
  EXPECT_EQ(top.port, 22);
  EXPECT_EQ(top.username, "root");
  EXPECT_TRUE(top.tags.empty());
  const auto& web = r.candidates[1];
  EXPECT_EQ(web.name, "web 1");
  EXPECT_EQ(web.host, "web1");
  EXPECT_EQ(web.port, 2222);
  // An empty user field means no user, not a user with an empty name.
  EXPECT_EQ(web.username, std::nullopt);
  EXPECT_EQ(web.tags, (std::vector<std::string>{"production-servers", "web"}));
  // A new section clears the folder tags.
  EXPECT_TRUE(r.candidates[2].tags.empty());
  // The profile placeholder becomes the home folder and the backslashes turn into slashes; a drive
  // path below keeps its backslashes.
  EXPECT_EQ(r.candidates[2].identity_file, "/home/ann/.ssh/id_rsa");
  EXPECT_EQ(r.candidates[3].identity_file, "C:\\keys\\id");
  // The port "x" is no number, so the session is kept with the default.
  EXPECT_EQ(r.candidates[4].port, 22);
  EXPECT_EQ(r.candidates[4].identity_file, std::nullopt);
  // The rdp, telnet and vnc lines share one warning.
  EXPECT_EQ(r.warnings, std::vector<std::string>{"Skipped 3 non-SSH session(s) (RDP, VNC, Telnet, \u2026)"});

  // With no home folder to put in, the path stays as written.
  auto no_home = read_mobaxterm_sessions(text, std::nullopt);
  EXPECT_EQ(no_home.candidates[2].identity_file, "_ProfileDir_\\.ssh\\id_rsa");
}

// Every session of a folder carries its tags: a folder path gives at most kMaxFolderTags of them,
// kMaxFolderTagBytes in all, so that a deep or long path cannot multiply into every session.
TEST(Mobaxterm, AFolderPathGivesEachSessionOnlyItsFirstLevels) {
  // `n` folder names of at least `bytes` bytes each.
  auto levels = [](std::size_t n, std::size_t bytes) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < n; ++i) {
      std::string name = "f" + std::to_string(i);
      // Sizes are unsigned, so without this check the subtraction would wrap round for a name
      // already longer than bytes, such as f10 with a minimum of 2.
      if (name.size() < bytes) name.append(bytes - name.size(), 'x');
      out.push_back(std::move(name));
    }
    return out;
  };
  auto path = [](const std::vector<std::string>& names) {
    std::string out;
    for (const auto& n : names) out += (out.empty() ? "" : "\\") + n;
    return out;
  };
  // These names take 10 * 2 + 6 * 3 = 38 bytes, so only the level count is at its limit.
  const auto sixteen = levels(kMaxFolderTags, 2);
  // Each name takes 512 / 4 = 128 bytes: four fill the allowance exactly and the fifth is cut.
  const auto long_names = levels(kMaxFolderTags, kMaxFolderTagBytes / 4);
  struct Case {
    std::string name;
    std::string folder;
    std::vector<std::string> tags;
    // In the last case b alone would fit, but the tags stop at the first level that does not.
    bool cut;
  } cases[] = {
      {"as deep as allowed", path(sixteen), sixteen, false},
      {"10,000 levels", path(levels(10'000, 2)), sixteen, true},
      {"long names", path(long_names), {long_names.begin(), long_names.begin() + 4}, true},
      {"one name longer than all", std::string(100'000, 'a') + "\\b", {}, true},
  };
  const std::vector<std::string> warning{
      "Only the first folder levels became tags of 500 session(s): at most 16 levels, 512 bytes in all"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = "[Bookmarks]\nSubRep=" + c.folder + "\n";
    for (int i = 0; i < 500; ++i) text += "s" + std::to_string(i) + "=" + ssh({"", "h"}) + "\n";
    const auto r = read_mobaxterm_sessions(text, std::nullopt);
    ASSERT_EQ(r.candidates.size(), 500u);
    // ASSERT stops at the first wrong session instead of reporting up to 500 of them.
    for (const auto& s : r.candidates) ASSERT_EQ(s.tags, c.tags);
    EXPECT_EQ(r.warnings, c.cut ? warning : std::vector<std::string>{});
  }
}

TEST(Mobaxterm, NoBookmarksNoCandidates) {
  // The line has the form of an SSH session, but its section is not a bookmarks one.
  auto r = read_mobaxterm_sessions("[Misc]\nx=#109#0%host\n", std::nullopt);
  EXPECT_TRUE(r.candidates.empty());
  EXPECT_TRUE(r.warnings.empty());
}

}  // namespace
