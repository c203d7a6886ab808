/*
 * Decides whether a server's key is accepted for a hop and stores a newly trusted one.
 * check_server_key tries the certificate first, then the stored keys, then asks the user; only a
 * yes leads to store_trusted_key and flush_changes. The checker holds its session weakly, so a
 * check begun after the session has gone ends as "Cancelled".
 */
#include "ssh/host_key.hpp"

#include "core/app_error.hpp"
#include "core/log.hpp"
#include "core/time.hpp"
#include "core/ulid.hpp"
#include "crypto/crypto.hpp"
#include "db/pool.hpp"
#include "oplog/flush.hpp"
#include "ssh/certificate.hpp"
#include "ssh/key_text.hpp"
#include "ssh/known_hosts.hpp"

namespace spindlecrest {

namespace {

// The strong reference keeps the session alive for as long as the caller holds it, across awaits
// too.
std::shared_ptr<Session> take(const std::weak_ptr<Session>& weak) {
  auto s = weak.lock();
  if (!s) throw AppError::ssh("Cancelled");
  return s;
}

std::uint64_t now_seconds() {
  auto ms = now_ms();
  // A clock before 1970 counts as 0; cast to unsigned, a negative value would become a time far in
  // the future.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms / 1000);
}

struct PlainKey {
  std::string type;
  std::string line;
  std::string fingerprint;
};

// The type read from the blob replaces the one passed in, which is only a fallback. The
// fingerprint comes from the raw bytes, so it exists even when no line can be made.
PlainKey plain_key(const std::string& type, const std::vector<std::uint8_t>& blob) {
  PlainKey k;
  try {
    auto text = public_key_from_blob(blob);
    k.type = text.key_type;
    k.line = text.line;
  } catch (const AppError&) {
    // A key that cannot be written as a line is compared as empty text.
    k.type = type;
  }
  k.fingerprint = sha256_fingerprint_text(blob);
  return k;
}

Task<void> store_trusted_key(db::Pool& pool, const HostKeyChecker& checker, const PlainKey& key) {
  auto spaces = co_await host_key_workspaces(pool, checker.workspace_id);
  auto now = now_ms();
  auto tx = co_await pool.begin();
  // Both statements share a transaction, so a failed insert doesn't leave the host without its old
  // key. Only plain keys in the target workspace are retired; authority rows stay.
  co_await tx.execute(
      "UPDATE known_hosts SET is_deleted = 1, updated_at = ? WHERE team_id = ? AND host = ? AND port = ? "
      "AND is_deleted = 0 AND is_cert_authority = 0",
      now, spaces.store_target, checker.host, checker.port);
  // Must follow the update, which would otherwise mark this new row deleted as well.
  co_await tx.execute(
      "INSERT INTO known_hosts (id, team_id, host, port, key_type, public_key, fingerprint, created_at, updated_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
      new_ulid_string(), spaces.store_target, checker.host, checker.port, key.type, key.line, key.fingerprint, now,
      now);
  co_await tx.commit();
}

}  // namespace

Task<void> flush_changes(db::Pool& pool, Vault& vault) {
  try {
    co_await oplog::flush(pool, vault);
  } catch (const AppError& e) {
    log::error(log::kLib, "could not sign changes: {}", log::safe(e.display()));
  }
}

void send_banner(const std::weak_ptr<Session>& session, const std::string& text) {
  auto s = take(session);
  send_session_event(*s->channel, banner_event(text));
}

Task<void> check_server_key(const HostKeyChecker& checker, const ssh::ServerKey& key) {
  // Held to the end, because the pool reference below is reached through the session.
  auto session = take(checker.session);
  std::vector<std::uint8_t> blob = key.blob;
  std::string type = key.type;
  if (auto cert = parse_certificate(key.blob)) {
    auto signer = signature_key_fingerprint(*cert);
    bool trusted = false;
    // The signer's fingerprint is compared with the authorities given for this hop.
    for (const auto& f : checker.authorities) trusted = trusted || f == signer;
    if (trusted) {
      // Throws when the certificate doesn't hold for this host or time. A bad certificate from a
      // trusted authority thus ends the connection and never falls back to asking the user.
      check_host_certificate(*cert, checker.host, checker.authorities, now_seconds());
      co_return;
    }
    // An authority we do not trust: the certified key is met as a plain key.
    blob = cert->key_blob;
    // The type named the certificate, not the key inside it; plain_key reads the right one from
    // the blob.
    type.clear();
  }
  auto plain = plain_key(type, blob);
  auto& pool = *session->db;
  auto spaces = co_await host_key_workspaces(pool, checker.workspace_id);
  // Both the workspace and the personal one are searched, though a new key is stored in just one.
  auto rows = co_await pool.query(
      "SELECT public_key, fingerprint FROM known_hosts WHERE team_id IN (?, ?) AND host = ? AND port = ? "
      "AND is_deleted = 0 AND is_cert_authority = 0",
      spaces.workspace, spaces.personal, checker.host, checker.port);
  std::vector<std::string> known;
  for (const auto& row : rows) {
    // The whole key line decides. Fingerprints of rows that differ are gathered for the question,
    // so an empty list means no key was stored for this host and port.
    if (row.get<std::string>(0) == plain.line) co_return;
    known.push_back(row.get<std::string>(1));
  }
  auto reply =
      co_await ask_ui(*session, host_key_event(checker.host, checker.port, plain.type, plain.fingerprint, known));
  // No reply counts as a no, and nothing is stored.
  if (!reply || !reply->value) throw AppError::ssh("Host key not trusted; connection cancelled");
  co_await store_trusted_key(pool, checker, plain);
  // The key is already committed, so a failed flush doesn't undo the trust or stop the connection.
  co_await flush_changes(pool, *session->vault);
}

}  // namespace spindlecrest
