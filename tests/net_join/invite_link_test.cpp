// Reading pasted invite links.
#include <gtest/gtest.h>

#include "core/app_error.hpp"
#include "membership/invite_link.hpp"

using namespace spindlecrest;
using membership::parse_invite_link;

namespace {

// Checks what parse_invite_link accepts, how it normalises the fields and what it refuses. Most
// cases start from one valid query string and append a parameter, relying on the rule that the
// last of several equal names counts. Accepted texts are compared one field at a time, and refused
// ones must all give the same validation message.
const std::string kTeam = "01J0TEAM.0123456789abcdef0123456789abcdef";
const std::string kSecret = "00112233445566778899aabbccddeeff";
const std::string kNotAnInvite = "That isn't a Spindlecrest invite. Paste the whole spindlecrest://invite link.";

// The extra text goes last, so it can override a field already there: "&id=" turns the valid INV1
// into an empty id.
std::string query(const std::string& extra = "") {
  return "v=1&team=01J0TEAM.0123456789abcdef0123456789abcdef&id=INV1&secret=" + kSecret +
         "&role=EDITOR&exp=1700000000000&name=My%20Team&from=Ann&peer=abc%40127.0.0.1%3A7" + extra;
}

// Returns the message of the refusal, or "read" if the text was accepted, which can never equal
// the expected message and so fails the caller's check.
std::string refusal(const std::string& text) {
  try {
    parse_invite_link(text);
  } catch (const AppError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::Validation);
    return e.text();
  }
  return "read";
}

}  // namespace

TEST(InviteLink, ReadsWhatTheInviteCommandWrites) {
  // The values hold spaces, an ampersand, a non-ASCII letter, brackets and a comma, which come
  // back intact only if writer and reader agree on the escaping.
  membership::InviteLink made{kTeam, "INV 1", kSecret, Role::Admin, 42, "Ops & Dev", "Zoë", "ab@[::1]:7,1.2.3.4:5"};
  auto read = parse_invite_link(membership::invite_link_text(made));
  EXPECT_EQ(read.team_id, made.team_id);
  EXPECT_EQ(read.invite_id, made.invite_id);
  EXPECT_EQ(read.secret, made.secret);
  EXPECT_EQ(read.role, Role::Admin);
  EXPECT_EQ(read.expires_at, 42);
  EXPECT_EQ(read.team_name, made.team_name);
  EXPECT_EQ(read.from, made.from);
  EXPECT_EQ(read.peer, made.peer);
}

TEST(InviteLink, AcceptedForms) {
  struct Case {
    std::string text;
    std::string field;
    std::string expected;
  };
  const std::string link = "spindlecrest://invite?" + query();
  // Escapes are decoded in values but not in names, so "%74eam" is an unknown parameter and the
  // earlier team stands. An expiry that is not a whole number or does not fit, such as the one of
  // twenty digits, reads as none without refusing the link, and so does an unknown role.
  const std::vector<Case> cases = {
      {"SpindleCrest://INVITE?" + query(), "team", kTeam},
      {"  \t" + link + "\n\u00a0", "id", "INV1"},
      {"<" + link + ">", "peer", "abc@127.0.0.1:7"},
      {"\"" + link + "\"", "name", "My Team"},
      {query(), "team", kTeam},
      {"&&" + query() + "&&", "id", "INV1"},
      {"v=1&team=01J0TEAM%2E0123456789abcdef0123456789abcdef&id=I&secret=" + kSecret + "&peer=p", "team", kTeam},
      {query("&name=Ops+Team"), "name", "Ops Team"},
      {query("&secret=00112233445566778899AABBCCDDEEFF"), "secret", kSecret},
      {query("&team=01J0OTHER.ffffffffffffffffffffffffffffffff"), "team", "01J0OTHER.ffffffffffffffffffffffffffffffff"},
      {query("&%74eam=not-a-team"), "team", kTeam},
      {query("&exp="), "exp", "none"},
      {query("&exp=12x"), "exp", "none"},
      {query("&exp=1.5"), "exp", "none"},
      {query("&exp=99999999999999999999"), "exp", "none"},
      {query("&exp=-5"), "exp", "-5"},
      {query("&role=OWNER"), "role", "none"},
      {query("&unknown=x&v=2&flag"), "id", "INV1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto l = parse_invite_link(c.text);
    std::string got;
    if (c.field == "team") got = l.team_id;
    if (c.field == "id") got = l.invite_id;
    if (c.field == "peer") got = l.peer;
    if (c.field == "name") got = l.team_name;
    if (c.field == "secret") got = l.secret;
    if (c.field == "exp") got = l.expires_at ? std::to_string(*l.expires_at) : "none";
    if (c.field == "role") got = l.role ? std::string(role_text(*l.role)) : "none";
    EXPECT_EQ(got, c.expected);
  }
}

TEST(InviteLink, UnreadableTextsGetTheOneMessage) {
  // Broken escapes and invalid UTF-8 are refused even in an unknown parameter. The secrets have 30
  // digits, 34 digits and a letter that is not hex, against the required 32. Upper-case hex is
  // refused in a team id, though the secret accepts it.
  const std::vector<std::string> cases = {
      "",
      "https://example.test/invite?" + query(),
      "spindlecrest://join?" + query(),
      "spindlecrest:/invite?" + query(),
      query("&name=50%"),
      query("&name=%4G"),
      query("&name=%4"),
      query("&from=%C3%28"),
      query("&unknown=%FF%FE"),
      "v=1&%74eam=" + kTeam + "&id=I&secret=" + kSecret + "&peer=p",
      query("&secret=00112233445566778899aabbccddee"),
      query("&secret=00112233445566778899aabbccddeeff00"),
      query("&secret=00112233445566778899aabbccddeefg"),
      query("&team=Personal"),
      query("&team=01J0TEAM.0123456789ABCDEF0123456789ABCDEF"),
      query("&id="),
      query("&peer="),
      "v=1&team=" + kTeam + "&id=I&secret=" + kSecret,
      "v=1&team=" + kTeam + "&secret=" + kSecret + "&peer=p",
  };
  for (const auto& text : cases) EXPECT_EQ(refusal(text), kNotAnInvite) << text;
}
