// The credentials table on a real migrated file, with a real vault.
#include <gtest/gtest.h>

#include "core/app_error.hpp"
#include "core/time.hpp"
#include "core/ulid.hpp"
#include "credentials/credentials.hpp"
#include "credentials/keygen.hpp"
#include "db/db_fixture.hpp"
#include "vault/vault.hpp"

using namespace spindlecrest;

namespace {

// Turns an expected failure into its display text for comparison. When nothing is thrown the
// result is "(no error)", which then shows up as a mismatch. Exceptions other than AppError pass
// through and fail the test.
template <class F>
std::string error_of(F f) {
  try {
    f();
  } catch (const AppError& e) {
    return e.display();
  }
  return "(no error)";
}

// Holds two vaults: one is unlocked and has the personal workspace's key, the other stays locked
// to show which reads need an open vault.
struct Reads : ::testing::Test {
  sc_test::MigratedDb d{"credential-reads"};
  std::shared_ptr<Vault> vault = new_vault();
  std::shared_ptr<Vault> locked = new_vault();
  std::string personal;

  void SetUp() override {
    // The migrated database already contains the personal workspace; dereferencing the result
    // relies on that row.
    personal = *block_on(d.db().scalar<std::string>("SELECT team_id FROM teams WHERE is_personal = 1"));
    vault->unlock_vault(generate_identity("U1", "D1"));
    WorkspaceKey key;
    // A fixed key is enough here, since the tests only need sealing and opening to use the same
    // one.
    key.key.bytes.fill(3);
    vault->add_workspace_key(personal, 1, key);
  }

  // A row as another device's write would leave it.
  std::string add(const std::string& team, const std::string& name, const char* kind,
                  std::optional<CredentialSecret> secret, bool deleted = false) {
    // The id is made before sealing because the sealed bytes are bound to both workspace and id.
    // The row must be inserted with these same two values or its secret won't open.
    const auto id = new_ulid_string();
    // Without a secret there is nothing to seal, and the column becomes NULL.
    auto sealed = seal_credential_secret(*vault, team, id, secret);
    block_on(
        d.db().execute("INSERT INTO credentials (id, team_id, name, cred_type, encrypted_secret, created_at, "
                       "updated_at, is_deleted) VALUES (?, ?, ?, ?, ?, 5, 6, ?)",
                       id, team, name, kind, sealed, deleted));
    return id;
  }
  // The connection sits in the personal workspace; the deleted flag lets a test check that trashed
  // connections don't count as usage.
  void add_connection(const std::string& credential_id, bool deleted) {
    block_on(
        d.db().execute("INSERT INTO connections (id, team_id, name, host, credential_id, created_at, updated_at, "
                       "is_deleted) VALUES (?, ?, 'c', 'h', ?, 1, 1, ?)",
                       new_ulid_string(), personal, credential_id, deleted));
  }
};

CredentialSecret password(const char* pw) {
  CredentialSecret s;
  s.password = SecretString(pw);
  return s;
}

std::vector<std::string> names(const std::vector<Credential>& list) {
  std::vector<std::string> out;
  for (const auto& c : list) out.push_back(c.name);
  return out;
}

// The list and get calls below are not handed a vault, so whatever they return comes from the
// plain columns.
TEST_F(Reads, RecordListingAndUsageNeverOpenTheVault) {
  const auto other = new_ulid_string();
  block_on(d.db().execute("INSERT INTO teams (team_id, name, created_at, updated_at) VALUES (?, 'T', 0, 0)", other));
  const auto beta = add(personal, "Beta", "PASSWORD", password("pw"));
  add(personal, "alpha", "AGENT", std::nullopt);
  add(other, "gamma", "AGENT", std::nullopt);
  add(personal, "deleted", "AGENT", std::nullopt, true);
  // Two live connections and one deleted one use Beta, which must give a usageCount of 2.
  add_connection(beta, false);
  add_connection(beta, false);
  add_connection(beta, true);

  // Names sort without regard to case: "alpha" comes before "Beta", though a byte comparison would
  // put the capital B first. The deleted row is left out, and without a workspace filter the other
  // team's row is included.
  EXPECT_EQ(names(block_on(list_credentials(d.db(), std::nullopt))),
            (std::vector<std::string>{"alpha", "Beta", "gamma"}));
  EXPECT_EQ(names(block_on(list_credentials(d.db(), personal))), (std::vector<std::string>{"alpha", "Beta"}));
  // An unknown workspace gives an empty list, not an error.
  EXPECT_TRUE(block_on(list_credentials(d.db(), std::string("nothing"))).empty());

  // The record is converted to Json on assignment. Comparing the dumps below checks the order of
  // the keys too, and that absent values are written as null instead of being dropped.
  const Json j = block_on(get_credential(d.db(), beta));
  const Json expected = {{"id", beta},
                         {"teamId", personal},
                         {"name", "Beta"},
                         {"credType", "PASSWORD"},
                         {"username", nullptr},
                         {"publicKey", nullptr},
                         {"fingerprint", nullptr},
                         {"hasSecret", true},
                         {"hasPassphrase", false},
                         {"usageCount", 2},
                         {"createdAt", 5},
                         {"updatedAt", 6}};
  EXPECT_EQ(j.dump(), expected.dump());
  EXPECT_EQ(error_of([&] { block_on(get_credential(d.db(), "missing")); }), "credential not found");
}

TEST_F(Reads, WorkspaceCheck) {
  const auto id = add(personal, "p", "AGENT", std::nullopt);
  const auto gone = add(personal, "g", "AGENT", std::nullopt, true);
  EXPECT_NO_THROW(block_on(require_credential_in_workspace(d.db(), id, personal)));
  // A live credential asked for in the wrong workspace and a deleted one in the right workspace
  // give the same message, so the caller can't tell the two apart.
  for (const auto& [cred, team] : {std::pair{id, std::string("other")}, std::pair{gone, personal}}) {
    EXPECT_EQ(error_of([&] { block_on(require_credential_in_workspace(d.db(), cred, team)); }),
              "Credential not found in this workspace");
  }
}

TEST_F(Reads, LoadingTheSecret) {
  const auto pw = add(personal, "p", "PASSWORD", password("hunter2"));
  const auto agent = add(personal, "a", "AGENT", std::nullopt);
  EXPECT_EQ(block_on(load_credential_secret(d.db(), *vault, pw)).password->str(), "hunter2");
  // An agent credential stores no secret, so loading it gives an empty one even from a locked
  // vault. The password below does need the vault and fails.
  EXPECT_TRUE(block_on(load_credential_secret(d.db(), *locked, agent)).empty());
  EXPECT_EQ(error_of([&] { block_on(load_credential_secret(d.db(), *locked, pw)); }),
            "crypto error: the vault is locked");
  EXPECT_EQ(error_of([&] { block_on(load_credential_secret(d.db(), *vault, "missing")); }), "credential not found");

  // A sealed secret moved to another credential does not open.
  block_on(
      d.db().execute("UPDATE credentials SET encrypted_secret = (SELECT encrypted_secret FROM credentials "
                     "WHERE id = ?) WHERE id = ?",
                     pw, agent));
  // Vault, workspace and key are all unchanged here. Only the credential id differs from the one
  // used for sealing, and that alone makes decryption fail.
  EXPECT_EQ(error_of([&] { block_on(load_credential_secret(d.db(), *vault, agent)); }),
            "crypto error: could not decrypt secret");
}

// nullptr means the field is absent, while "" makes a field that is present but empty. Updates
// treat the two differently, so the helpers keep them apart.
std::optional<SecretString> s(const char* v) { return v ? std::optional<SecretString>(SecretString(v)) : std::nullopt; }
std::optional<std::string> str(const std::optional<SecretString>& v) {
  return v ? std::optional<std::string>(v->str()) : std::nullopt;
}

// Fields not passed stay absent. The workspace is left unset as well, which puts a new credential
// in the personal one.
CredentialInput input(const char* name, CredType kind, const char* pw = nullptr, const char* key = nullptr,
                      const char* pass = nullptr) {
  CredentialInput in;
  in.name = name;
  in.cred_type = kind;
  in.password = s(pw);
  in.private_key = s(key);
  in.passphrase = s(pass);
  return in;
}

// Fixture for the writes. The two key pairs are made once for the whole suite and shared, while
// each test gets its own database and vaults.
struct Store : ::testing::Test {
  static inline sc_test::TempDir* keys = nullptr;
  static inline std::string key_a, key_b;
  // Runs once before the first test. The key texts are kept in static strings, and the directory
  // is held by pointer so that TearDownTestSuite can remove it at a set time.
  static void SetUpTestSuite() {
    keys = new sc_test::TempDir();
    key_a = sc_test::make_key(*keys, "a", "ed25519", "", "a@host");
    key_b = sc_test::make_key(*keys, "b", "ed25519", "", "b@host");
  }
  static void TearDownTestSuite() { delete keys; }

  sc_test::MigratedDb d{"credential-writes"};
  std::shared_ptr<Vault> vault = new_vault();
  std::shared_ptr<Vault> locked = new_vault();
  std::string personal;

  // As in Reads, only one of the two vaults is unlocked and given the workspace key.
  void SetUp() override {
    personal = *block_on(d.db().scalar<std::string>("SELECT team_id FROM teams WHERE is_personal = 1"));
    vault->unlock_vault(generate_identity("U1", "D1"));
    WorkspaceKey key;
    key.key.bytes.fill(3);
    vault->add_workspace_key(personal, 1, key);
  }

  Credential create(const CredentialInput& in) { return block_on(insert_credential(d.db(), *vault, in)); }
  CredentialSecret secret_of(const std::string& id) { return block_on(load_credential_secret(d.db(), *vault, id)); }
  // Uses the unlocked vault unless the test passes another one, normally the locked one.
  Credential update(const std::string& id, const CredentialInput& in, const Vault* v = nullptr) {
    return block_on(update_credential(d.db(), v ? *v : *vault, id, in));
  }
  // Adds a workspace in which the local user has the given role. Three rows work together: the
  // team, the setting that says who the local user is, and the membership that links them.
  std::string add_team(const std::string& role) {
    const auto team = new_ulid_string();
    block_on(
        d.db().execute("INSERT INTO teams (team_id, name, created_at, updated_at) VALUES (?, 'Team', 0, 0)", team));
    // Permission checks need to know the local user. An existing setting is left alone, so the
    // helper can be called more than once in a test.
    block_on(d.db().execute(
        "INSERT INTO app_settings (key, value) VALUES ('identity.user_id', 'U1') ON CONFLICT(key) DO NOTHING"));
    block_on(
        d.db().execute("INSERT INTO team_members (team_id, user_id, display_name, role, ed25519_pubkey, "
                       "x25519_pubkey, created_at, updated_at) VALUES (?, 'U1', 'me', ?, x'00', x'00', 0, 0)",
                       team, role));
    return team;
  }
  // Returns the id so that a test can pick this connection out again later.
  std::string add_connection(const std::string& credential_id, bool deleted) {
    const auto id = new_ulid_string();
    block_on(
        d.db().execute("INSERT INTO connections (id, team_id, name, host, credential_id, created_at, updated_at, "
                       "is_deleted) VALUES (?, ?, 'c', 'h', ?, 1, 1, ?)",
                       id, personal, credential_id, deleted));
    return id;
  }
};

TEST_F(Store, RecordsCarryMetadataButNeverTheSecret) {
  // The spaces around name and username are there to be trimmed: "  Web  " is stored as "Web" and
  // "  root " as "root".
  auto in = input("  Web  ", CredType::Password, "hunter2-hunter2");
  in.username = "  root ";
  const auto pw = create(in);
  const Json j = pw;
  EXPECT_EQ(j.size(), 12u);
  std::vector<std::string> keys_in_order;
  // Collects the keys in the order they are written, because the order is part of what is checked.
  for (auto it = j.begin(); it != j.end(); ++it) keys_in_order.push_back(it.key());
  EXPECT_EQ(keys_in_order,
            (std::vector<std::string>{"id", "teamId", "name", "credType", "username", "publicKey", "fingerprint",
                                      "hasSecret", "hasPassphrase", "usageCount", "createdAt", "updatedAt"}));
  EXPECT_EQ(j["name"], "Web");
  EXPECT_EQ(j["username"], "root");
  EXPECT_EQ(j["teamId"], personal);
  EXPECT_EQ(j["hasSecret"], true);
  EXPECT_TRUE(j["publicKey"].is_null());
  EXPECT_EQ(j["usageCount"], 0);
  // A new record gets one time for both fields; only a later write moves updatedAt.
  EXPECT_EQ(j["createdAt"], j["updatedAt"]);
  EXPECT_EQ(j.dump().find("hunter2"), std::string::npos);
  EXPECT_EQ(str(secret_of(pw.id).password), "hunter2-hunter2");

  // An agent credential drops the password it is given, and the blank username ends up absent
  // instead of as an empty string.
  auto agent_in = input("agent", CredType::Agent, "ignored");
  agent_in.username = " ";
  const auto agent = create(agent_in);
  EXPECT_FALSE(agent.has_secret);
  EXPECT_FALSE(agent.has_passphrase);
  EXPECT_FALSE(agent.username);
  EXPECT_FALSE(agent.public_key);
  EXPECT_TRUE(block_on(load_credential_secret(d.db(), *locked, agent.id)).empty());

  // The pasted key has blank lines before it and spaces after it, and is stored as exactly key_a.
  // An empty passphrase counts as none, so has_passphrase is false.
  const auto key = create(input("key", CredType::Key, nullptr, ("\n\n" + key_a + "   ").c_str(), ""));
  EXPECT_TRUE(key.has_secret);
  EXPECT_FALSE(key.has_passphrase);
  EXPECT_TRUE(key.public_key->starts_with("ssh-ed25519 "));
  EXPECT_EQ(*key.fingerprint, *inspect_private_key(key_a).fingerprint);
  // The stored text has no passphrase field at all, not one holding an empty string.
  EXPECT_EQ(std::string(write_credential_secret(secret_of(key.id)).view()), Json({{"privateKey", key_a}}).dump());

  // The sealed column is never the plaintext, in the file or its write-ahead log.
  block_on(d.db().execute("PRAGMA wal_checkpoint(TRUNCATE)"));
  std::string bytes = sc_test::read_text(d.file);
  if (std::filesystem::exists(d.file.string() + "-wal")) bytes += sc_test::read_text(d.file.string() + "-wal");
  // Without this check the two searches below would also pass if nothing had been read.
  EXPECT_FALSE(bytes.empty());
  EXPECT_EQ(bytes.find("hunter2-hunter2"), std::string::npos);
  // These words stand in the header of the key file, so finding them would mean that the key was
  // stored in the clear.
  EXPECT_EQ(bytes.find("OPENSSH PRIVATE KEY"), std::string::npos);
}

TEST_F(Store, CreateRefusalsWriteNothing) {
  const auto reader_team = add_team("READER");
  // Takes the input by value and gives the copy a workspace, which the short input helper can't
  // do.
  auto in_team = [&](std::optional<std::string> team, CredentialInput in) {
    in.team_id = std::move(team);
    return in;
  };
  // Each case breaks one rule. The workspace cases use agent credentials, so no secret is
  // involved. The last case is valid input that gets as far as sealing and fails on the locked
  // vault.
  struct Case {
    CredentialInput in;
    const Vault* v;
    std::string display;
  } cases[] = {
      {input(" ", CredType::Password, "x"), vault.get(), "Name is required"},
      {input("n", CredType::Password, ""), vault.get(), "Password is required"},
      {input("n", CredType::Key, nullptr, " \n"), vault.get(), "Private key is required"},
      {in_team("nope", input("n", CredType::Agent)), vault.get(), "workspace not found"},
      {in_team(reader_team, input("n", CredType::Agent)), vault.get(),
       "You're a Reader in this team, so you can't change it"},
      {input("n", CredType::Password, "x"), locked.get(), "crypto error: the vault is locked"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of([&] { block_on(insert_credential(d.db(), *c.v, c.in)); }), c.display);
  }
  // The count has no filter on is_deleted, so it also rules out a row that was inserted and then
  // marked as deleted.
  EXPECT_EQ(*block_on(d.db().scalar<std::int64_t>("SELECT COUNT(*) FROM credentials")), 0);
  // An agent credential needs no vault.
  EXPECT_NO_THROW(block_on(insert_credential(d.db(), *locked, input("n", CredType::Agent))));
}

TEST_F(Store, UpdateKeepsWhatIsNotGivenAndDropsTheSecretOnAChangeOfKind) {
  // The key itself has no passphrase, but "pp" is stored beside it all the same. That gives the
  // updates below something to keep or remove.
  const auto key = create(input("k", CredType::Key, nullptr, key_a.c_str(), "pp"));
  // A rename with a blank key keeps the key, its passphrase and its fingerprint.
  auto renamed = update(key.id, input("k2", CredType::Key, nullptr, "  ", nullptr));
  EXPECT_EQ(renamed.name, "k2");
  EXPECT_EQ(renamed.fingerprint, key.fingerprint);
  EXPECT_TRUE(renamed.has_passphrase);
  // Not strictly greater, because both writes can fall on the same clock value.
  EXPECT_GE(renamed.updated_at, key.updated_at);
  EXPECT_EQ(str(secret_of(key.id).private_key), key_a);
  EXPECT_EQ(str(secret_of(key.id).passphrase), "pp");
  // A new key without a passphrase keeps the stored one; "" removes it.
  auto rekeyed = update(key.id, input("k2", CredType::Key, nullptr, key_b.c_str(), nullptr));
  EXPECT_EQ(rekeyed.fingerprint, inspect_private_key(key_b).fingerprint);
  EXPECT_EQ(str(secret_of(key.id).passphrase), "pp");
  // The absent key means keep, and the empty passphrase means remove: the same call does both.
  EXPECT_FALSE(update(key.id, input("k2", CredType::Key, nullptr, nullptr, "")).has_passphrase);
  EXPECT_FALSE(secret_of(key.id).passphrase);

  // Key -> password -> key: the old key does not survive.
  auto pw = update(key.id, input("k2", CredType::Password, "pw1"));
  EXPECT_FALSE(pw.public_key);
  EXPECT_FALSE(pw.fingerprint);
  // Changing the kind to password threw the key away, so there is nothing to fall back on and a
  // key has to be given again.
  EXPECT_EQ(error_of([&] { update(key.id, input("k2", CredType::Key)); }), "Private key is required");
  EXPECT_EQ(str(secret_of(key.id).password), "pw1");  // the failed update changed nothing
  // Password -> agent drops the secret.
  auto agent = update(key.id, input("k2", CredType::Agent));
  // An agent credential needs no input, so this change of kind succeeds and simply leaves nothing
  // stored.
  EXPECT_FALSE(agent.has_secret);
  EXPECT_TRUE(secret_of(key.id).empty());
}

TEST_F(Store, RenameWhileLockedNeedsTheVaultOnlyWhenASecretIsStored) {
  const auto pw = create(input("p", CredType::Password, "pw"));
  const auto key = create(input("k", CredType::Key, nullptr, key_a.c_str()));
  const auto agent = create(input("a", CredType::Agent));
  // Even a plain rename needs the open vault when a secret is stored. The check further down
  // confirms that the refused update left the name as "p".
  EXPECT_EQ(error_of([&] { update(pw.id, input("p2", CredType::Password), locked.get()); }),
            "crypto error: the vault is locked");
  EXPECT_EQ(error_of([&] { update(key.id, input("k2", CredType::Key), locked.get()); }),
            "crypto error: the vault is locked");
  // With no stored secret the rename goes through on the locked vault.
  EXPECT_EQ(update(agent.id, input("a2", CredType::Agent), locked.get()).name, "a2");
  EXPECT_EQ(block_on(get_credential(d.db(), pw.id)).name, "p");
  EXPECT_EQ(error_of([&] { update(pw.id, input(" ", CredType::Password)); }), "Name is required");
  EXPECT_EQ(error_of([&] { update("missing", input("x", CredType::Agent)); }), "credential not found");
}

TEST_F(Store, DeleteDetachesLiveConnectionsAndClearsTheSecret) {
  const auto pw = create(input("p", CredType::Password, "pw"));
  add_connection(pw.id, false);
  add_connection(pw.id, false);
  const auto trashed = add_connection(pw.id, true);
  // Sets the older column directly, so that the test can show that deleting clears it together
  // with the sealed secret.
  block_on(d.db().execute("UPDATE credentials SET legacy_secret = x'01' WHERE id = ?", pw.id));

  block_on(delete_credential(d.db(), pw.id));
  auto rows = block_on(d.db().query("SELECT id, credential_id, updated_at FROM connections ORDER BY id"));
  // The live connections must lose their credential and get a new updated_at. The trashed one
  // keeps both its credential id and the updated_at of 1 it was inserted with, so each check
  // compares against is_trashed.
  for (const auto& r : rows) {
    const bool is_trashed = r.get<std::string>(0) == trashed;
    EXPECT_EQ(r.get<std::optional<std::string>>(1).has_value(), is_trashed);
    EXPECT_EQ(r.get<std::int64_t>(2) == 1, is_trashed);
  }
  // The row itself stays, marked as deleted, and both secret columns are NULL. Listing, loading
  // and a second delete then treat the credential as gone.
  auto cred = block_on(d.db().query_one(
      "SELECT is_deleted, encrypted_secret IS NULL, legacy_secret IS NULL FROM credentials WHERE id = ?", pw.id));
  EXPECT_EQ(cred.get<std::int64_t>(0), 1);
  EXPECT_TRUE(cred.get<bool>(1));
  EXPECT_TRUE(cred.get<bool>(2));
  EXPECT_TRUE(block_on(list_credentials(d.db(), std::nullopt)).empty());
  EXPECT_EQ(error_of([&] { block_on(delete_credential(d.db(), pw.id)); }), "credential not found");
  EXPECT_EQ(error_of([&] { secret_of(pw.id); }), "credential not found");
}

TEST_F(Store, ReplaceTypedSecret) {
  const auto key = create(input("k", CredType::Key, nullptr, key_a.c_str(), "pp"));
  // For a key, the typed secret is its passphrase. An empty one removes it and leaves the private
  // key as it was.
  block_on(replace_credential_secret(d.db(), *vault, key.id, SecretString("")));
  EXPECT_FALSE(block_on(get_credential(d.db(), key.id)).has_passphrase);
  EXPECT_EQ(str(secret_of(key.id).private_key), key_a);
  block_on(replace_credential_secret(d.db(), *vault, key.id, SecretString("new")));
  EXPECT_EQ(str(secret_of(key.id).passphrase), "new");

  const auto pw = create(input("p", CredType::Password, "pw"));
  // For a password the empty text is stored as such. It doesn't mean "keep the old one", as it
  // does in an update, nor is it refused as on creation.
  block_on(replace_credential_secret(d.db(), *vault, pw.id, SecretString("")));
  EXPECT_EQ(str(secret_of(pw.id).password), "");

  const auto agent = create(input("a", CredType::Agent));
  // There is nothing to replace on an agent credential, so the call is refused and the record
  // still reports no secret.
  EXPECT_EQ(error_of([&] { block_on(replace_credential_secret(d.db(), *vault, agent.id, SecretString("x"))); }),
            "Agent credentials don't store secrets");
  EXPECT_FALSE(block_on(get_credential(d.db(), agent.id)).has_secret);
}

}  // namespace
