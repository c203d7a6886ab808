// Pasted invite links: one that reads has a shared team, an invite id, a peer and a 32-digit
// lower-case secret, and reads back the same from the link text written for it; one that does
// not read fails with the one Validation text.
#include "membership/invite_link.hpp"
#include "check.hpp"
#include "core/app_error.hpp"
#include "oplog/team_id.hpp"

using namespace spindlecrest;

namespace {

bool same(const membership::InviteLink& a, const membership::InviteLink& b) {
  return a.team_id == b.team_id && a.invite_id == b.invite_id && a.secret == b.secret && a.role == b.role &&
         a.expires_at == b.expires_at && a.team_name == b.team_name && a.from == b.from && a.peer == b.peer;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  membership::InviteLink link;
  try {
    link = membership::parse_invite_link(sc_test::as_text(data, size));
  } catch (const AppError& e) {
    FUZZ_CHECK(e.kind() == ErrorKind::Validation);
    FUZZ_CHECK(e.text() == "That isn't a Spindlecrest invite. Paste the whole spindlecrest://invite link.");
    return 0;
  }
  FUZZ_CHECK(oplog::is_shared_team(link.team_id));
  FUZZ_CHECK(!link.invite_id.empty() && !link.peer.empty());
  FUZZ_CHECK(link.secret.size() == 32);
  for (char c : link.secret) FUZZ_CHECK((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));

  const std::string written = membership::invite_link_text(link);
  for (char c : written) FUZZ_CHECK(c > 0x20 && c < 0x7f);
  FUZZ_CHECK(same(membership::parse_invite_link(written), link));
  return 0;
}
