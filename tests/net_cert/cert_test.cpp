// Device certificates on a real migrated database: signing, every rule of the check, trust and
// what remembering a peer writes.
#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include <functional>

#include "core/hex.hpp"
#include "core/ulid.hpp"
#include "db/db_fixture.hpp"
#include "net/cert/cert.hpp"
#include "net/peers/peers.hpp"
#include "vault/identity.hpp"

using namespace spindlecrest;
using namespace spindlecrest::net;
using sc_test::MigratedDb;

namespace {

// The node that check() compares with unless told otherwise. It is in small letters, while a
// re-signed certificate naming it in capitals passes too.
const std::string kNode(64, 'a');

// The protocol's callback holds this object's address, so a CertDb must stay where it was built: a
// copy would go on counting in the first one.
struct CertDb {
  MigratedDb db{"net-cert"};
  // Starts locked. A test that needs this user's own certificate has to call unlock() first.
  std::shared_ptr<Vault> vault = new_vault();
  Identity me = generate_identity("userA1", "deviceA1");
  // A call with false adds 1 and one with true adds 100, so a single number tells the two kinds
  // apart: 1 means one call, and without data.
  int changes = 0;
  SyncProtocol protocol;

  CertDb() {
    // The name is given only in this row, and the own certificate is expected to carry it.
    add_user(me, "Ada");
    // The protocol shares the vault pointer, so a later unlock() takes effect in it without
    // building it again.
    protocol = SyncProtocol{kNode, db.pool, vault, [this](bool data) { changes += data ? 100 : 1; }};
  }
  // The identity is rebuilt from its secret, which leaves `me` in place for the tests to sign and
  // compare with.
  void unlock() { vault->unlock_vault(identity_from_secret(me.user_id, me.device_id, me.secret())); }
  // `key` replaces the signing key alone; the encryption key stored is still the user's own.
  void add_user(const Identity& who, const std::string& name, std::optional<Ed25519PublicKey> key = std::nullopt) {
    auto k = key.value_or(who.signing_key);
    block_on(db.db().execute(
        "INSERT INTO users (user_id, display_name, ed25519_pubkey, x25519_pubkey, created_at, updated_at)"
        " VALUES (?, ?, ?, ?, 1, 1)",
        who.user_id, name, db::Blob(k.bytes.begin(), k.bytes.end()),
        db::Blob(who.encryption_key.bytes.begin(), who.encryption_key.bytes.end())));
  }
  // `who`'s row in the workspace `team`, with `key` (its own by default).
  void add_member(const std::string& team, const Identity& who, bool deleted,
                  std::optional<Ed25519PublicKey> key = std::nullopt) {
    // Passing another key makes a row that contradicts the one the user really signs with. A
    // deleted member keeps its row, with is_deleted set to 1.
    auto k = key.value_or(who.signing_key);
    block_on(db.db().execute(
        "INSERT INTO team_members (team_id, user_id, display_name, role, ed25519_pubkey, x25519_pubkey, created_at,"
        " updated_at, is_deleted) VALUES (?, ?, 'M', 'EDITOR', ?, ?, 1, 1, ?)",
        team, who.user_id, db::Blob(k.bytes.begin(), k.bytes.end()),
        db::Blob(who.encryption_key.bytes.begin(), who.encryption_key.bytes.end()), deleted ? 1 : 0));
  }
};

// Call it after the last change to the fields. The old signature isn't part of the signed bytes,
// so a certificate can be signed again without clearing it.
void sign(DeviceCert& cert, const Identity& who) { cert.signature = to_hex(who.sign(cert_signing_bytes(cert))); }

// Turns both results into text, so that a table can hold "ok" and the refusals in one column.
std::string check(const DeviceCert& cert, std::string_view node = kNode) {
  auto r = verify_device_cert(cert, node);
  if (auto* text = std::get_if<std::string>(&r)) return *text;
  return "ok";
}

// Each character takes two bytes in UTF-8. 64 of them are 128 bytes and still pass as a name, so
// the limit of 64 counts characters, not bytes.
std::string two_byte_chars(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += "\xc3\xa9";
  return s;
}

TEST(DeviceCert, OwnCertificateVerifiesAndNeedsTheVault) {
  CertDb t;
  // Signing needs the secret, which a locked vault doesn't give out.
  EXPECT_THROW(block_on(own_device_cert(t.protocol)), AppError);
  t.unlock();
  auto cert = block_on(own_device_cert(t.protocol));
  EXPECT_EQ(cert.display_name, "Ada");
  EXPECT_EQ(cert.signing_key, to_hex(t.me.signing_key.span()));
  EXPECT_EQ(cert.encryption_key, to_hex(t.me.encryption_key.span()));
  auto verified = verify_device_cert(cert, kNode);
  // Must stop the test here on a refusal, since std::get below would throw on the other
  // alternative.
  ASSERT_TRUE(std::holds_alternative<VerifiedCert>(verified)) << check(cert);
  EXPECT_EQ(std::get<VerifiedCert>(verified).signing_key, t.me.signing_key.bytes);
  auto bytes = cert_signing_bytes(cert);
  // The label has 27 characters and a zero byte ends it, hence 28. The zero is added as a char
  // because a literal would stop before it.
  std::string head(bytes.begin(), bytes.begin() + 28);
  EXPECT_EQ(head, std::string("spindlecrest/device-cert/v1") + '\0');
  // Bytes 28 to 31 hold the length in four bytes: "userA1" gives 0, 0, 0, 6. The first and the
  // last are enough to tell the byte order.
  EXPECT_EQ(bytes[28], 0);
  EXPECT_EQ(bytes[31], 6) << "the user id's length, big-endian";
}

TEST(DeviceCert, CheckRulesInOrder) {
  Identity me = generate_identity("userA1", "deviceA1");
  DeviceCert base{
      me.user_id, me.device_id, "Ada", kNode, to_hex(me.signing_key.span()), to_hex(me.encryption_key.span()), ""};
  sign(base, me);
  // The table proves something only if the unchanged certificate passes, so a failure here ends
  // the test.
  ASSERT_EQ(check(base), "ok");

  struct Case {
    const char* name;
    std::function<void(DeviceCert&)> change;
    // True signs again after the change, so the refusal comes from the field's own rule and not
    // from the signature. False keeps the old signature, which shows whether the signature covers
    // what was changed.
    bool resign;
    const char* expect;
  };
  // The signature covers the hex text as written, not the bytes it stands for. A signing key put
  // in capitals decodes to the same key but fails until signed again, and so does the node id. The
  // signature itself isn't covered, so its capitals do no harm.
  const Case cases[] = {
      {"65-letter user id", [](DeviceCert& c) { c.user_id = std::string(65, 'u'); }, true,
       "malformed device certificate"},
      {"hyphen in device id", [](DeviceCert& c) { c.device_id = "dev-1"; }, true, "malformed device certificate"},
      {"64 two-byte characters", [](DeviceCert& c) { c.display_name = two_byte_chars(64); }, true, "ok"},
      {"65 characters", [](DeviceCert& c) { c.display_name = two_byte_chars(65); }, true, "malformed display name"},
      {"empty name", [](DeviceCert& c) { c.display_name = ""; }, true, "malformed display name"},
      {"upper-case node id", [](DeviceCert& c) { c.node_id = std::string(64, 'A'); }, true, "ok"},
      {"another node", [](DeviceCert& c) { c.node_id = std::string(64, 'b'); }, true,
       "the device certificate is for another node"},
      {"62-digit signing key", [](DeviceCert& c) { c.signing_key.resize(62); }, true, "malformed public key"},
      {"non-hex signing key", [](DeviceCert& c) { c.signing_key[3] = 'g'; }, true, "malformed public key"},
      {"66-digit encryption key", [](DeviceCert& c) { c.encryption_key += "00"; }, true, "malformed public key"},
      {"non-hex signature", [](DeviceCert& c) { c.signature = "zz"; }, false,
       "the device certificate's signature is invalid"},
      {"upper-case signature",
       [](DeviceCert& c) {
         for (auto& ch : c.signature) ch = static_cast<char>(std::toupper(ch));
       },
       false, "ok"},
      {"upper-case signing key",
       [](DeviceCert& c) {
         for (auto& ch : c.signing_key) ch = static_cast<char>(std::toupper(ch));
       },
       false, "the device certificate's signature is invalid"},
      {"user id changed", [](DeviceCert& c) { c.user_id = "userB1"; }, false,
       "the device certificate's signature is invalid"},
      {"device id changed", [](DeviceCert& c) { c.device_id = "deviceB1"; }, false,
       "the device certificate's signature is invalid"},
      {"name changed", [](DeviceCert& c) { c.display_name = "Bob"; }, false,
       "the device certificate's signature is invalid"},
      {"node id changed", [](DeviceCert& c) { c.node_id = std::string(64, 'A'); }, false,
       "the device certificate's signature is invalid"},
      {"encryption key changed", [](DeviceCert& c) { c.encryption_key[0] = c.encryption_key[0] == '0' ? '1' : '0'; },
       false, "the device certificate's signature is invalid"},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case keeps one change from leaking into the next.
    DeviceCert cert = base;
    c.change(cert);
    if (c.resign) sign(cert, me);
    EXPECT_EQ(check(cert), c.expect) << c.name;
  }
}

TEST(DeviceCert, TrustAndRemembering) {
  CertDb t;
  t.unlock();
  Identity known = generate_identity("userB1", "deviceB1");
  Identity stranger = generate_identity("userC1", "deviceC1");
  Identity changed = generate_identity("userD1", "deviceD1");
  Identity named = generate_identity("userE1", "deviceE1");
  Identity removed = generate_identity("userF1", "deviceF1");
  Identity elsewhere = generate_identity("userG1", "deviceG1");
  Identity two_keys = generate_identity("userH1", "deviceH1");
  // Only the public key of this throwaway identity is used, as the wrong key in a member row.
  const auto other_key = generate_identity("x1", "y1").signing_key;
  // This user is a live member of "shared", and was removed from "left".
  t.add_member("shared", t.me, false);
  // With this user removed from "left", the live row of `elsewhere` in that workspace must not
  // count.
  t.add_member("left", t.me, true);
  t.add_member("shared", known, false);
  t.add_user(known, "Bea");
  // The one live row for `changed` holds a key it doesn't sign with, which is a mismatch and not
  // merely an unknown user.
  t.add_member("shared", changed, false, other_key);
  // A row in users without any membership gives no trust, although its key is right.
  t.add_user(named, "Eve");
  t.add_member("shared", removed, true);
  t.add_user(removed, "Fay");
  t.add_member("left", elsewhere, false);
  // One workspace wrote a false key for the user: the real one, in another, still counts.
  t.add_member("shared", two_keys, false, other_key);
  // This user has to be a live member of "mine" as well, or the true key of `two_keys` there would
  // be ignored and the false one would decide.
  t.add_member("mine", t.me, false);
  t.add_member("mine", two_keys, false);
  struct Case {
    const Identity* who;
    Trust expect;
  };
  for (auto c : {Case{&t.me, Trust::SameUser}, Case{&known, Trust::KnownUser}, Case{&stranger, Trust::Unknown},
                 Case{&changed, Trust::KeyMismatch}, Case{&named, Trust::Unknown}, Case{&removed, Trust::Unknown},
                 Case{&elsewhere, Trust::Unknown}, Case{&two_keys, Trust::KnownUser}}) {
    EXPECT_EQ(block_on(classify_peer(t.protocol, c.who->user_id, c.who->signing_key.span())), c.expect)
        << c.who->user_id;
  }
  EXPECT_EQ(trust_name(Trust::KeyMismatch), "keyMismatch");

  // A hand-added peer keeps its own columns; the introduction updates the rest.
  std::string node(64, 'c');
  // The row has an address, an error and a creation time of its own, so the checks below can tell
  // kept columns from rewritten ones. Its node id is in small letters and the certificate's in
  // capitals, and both must lead to this row.
  block_on(t.db.db().execute(
      "INSERT INTO peers (node_id, addresses, is_manual, last_error, created_at) VALUES (?, '[\"1.2.3.4:1\"]', 1, 'x', 5)",
      node));
  DeviceCert cert{known.user_id,
                  known.device_id,
                  "Bea",
                  std::string(64, 'C'),
                  to_hex(known.signing_key.span()),
                  to_hex(known.encryption_key.span()),
                  ""};
  sign(cert, known);
  auto verified = std::get<VerifiedCert>(verify_device_cert(cert, node));
  block_on(remember_peer(t.protocol, verified, {boost::asio::ip::make_address("2001:db8:1:2:3:4:5:6"), 47474}));
  // The error 'x' must be gone, so IS NULL reads 1, while the addresses, is_manual and created_at
  // stay as inserted.
  auto row = block_on(t.db.db().query_one(
      "SELECT node_id, user_id, display_name, addresses, is_manual, last_error IS NULL, created_at, user_key, source "
      "FROM peers"));
  EXPECT_EQ(row.get<std::string>(0), node);
  EXPECT_EQ(row.get<std::string>(1), known.user_id);
  EXPECT_EQ(row.get<std::string>(2), "Bea");
  EXPECT_EQ(row.get<std::string>(3), "[\"1.2.3.4:1\"]");
  EXPECT_EQ(row.get<std::int64_t>(4), 1);
  EXPECT_EQ(row.get<std::int64_t>(5), 1);
  EXPECT_EQ(row.get<std::int64_t>(6), 5);
  EXPECT_EQ(row.get<db::Blob>(7), db::Blob(known.signing_key.bytes.begin(), known.signing_key.bytes.end()));
  // The first four groups of the address are its /64; the rest of it and the port 47474 are left
  // out.
  EXPECT_EQ(row.get<std::string>(8), "2001:db8:1:2::/64") << "where it was met, an IPv6 address by its /64";
  EXPECT_EQ(t.changes, 1) << "one network-changed";
}

TEST(DeviceCert, NearbyPeersArePrunedToTheNewest500) {
  CertDb t;
  block_on(t.db.db().with([](db::Connection& c) {
    // last_seen runs from 1000 to 1500, which makes n0000 the oldest of 501 rows and the one to
    // go.
    for (int i = 0; i < 501; ++i)
      c.execute("INSERT INTO peers (node_id, last_seen, created_at) VALUES (?, ?, 1)", fmt::format("n{:04}", i),
                1000 + i);
    // Has no last_seen at all, yet must survive, because hand-added peers are outside the limit.
    c.execute("INSERT INTO peers (node_id, is_manual, created_at) VALUES ('manual', 1, 1)");
  }));
  block_on(peers::prune_nearby_peers(t.db.db()));
  // 500 nearby peers and the manual one.
  EXPECT_EQ(*block_on(t.db.db().scalar<std::int64_t>("SELECT COUNT(*) FROM peers")), 501);
  EXPECT_FALSE(block_on(t.db.db().scalar<std::string>("SELECT node_id FROM peers WHERE node_id = 'n0000'")));
}

}  // namespace
