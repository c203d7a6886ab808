// The credentials table on a real migrated file, with a real vault.
#include <gtest/gtest.h>

#include "core/app_error.hpp"
#include "core/ulid.hpp"
#include "credentials/credentials.hpp"
#include "db/db_fixture.hpp"
#include "vault/vault.hpp"

using namespace spindlecrest;

namespace {

template <class F>
std::string error_of(F f) {
  try {
    f();
  } catch (const AppError& e) {
    return e.display();
  }
  return "(no error)";
}

struct Reads : ::testing::Test {
  sc_test::MigratedDb d{"credential-reads"};
  std::shared_ptr<Vault> vault = new_vault();
  std::shared_ptr<Vault> locked = new_vault();
  std::string personal;

  void SetUp() override {
    personal = *block_on(d.db().scalar<std::string>("SELECT team_id FROM teams WHERE is_personal = 1"));
    vault->unlock_vault(generate_identity("U1", "D1"));
    WorkspaceKey key;
    key.key.bytes.fill(3);
    vault->add_workspace_key(personal, 1, key);
  }

  // A row as another device's write would leave it.
  std::string add(const std::string& team, const std::string& name, const char* kind,
                  std::optional<CredentialSecret> secret, bool deleted = false) {
    const auto id = new_ulid_string();
    auto sealed = seal_credential_secret(*vault, team, id, secret);
    block_on(d.db().execute("INSERT INTO credentials (id, team_id, name, cred_type, encrypted_secret, created_at, "
                            "updated_at, is_deleted) VALUES (?, ?, ?, ?, ?, 5, 6, ?)",
                            id, team, name, kind, sealed, deleted));
    return id;
  }
  void add_connection(const std::string& credential_id, bool deleted) {
    block_on(d.db().execute("INSERT INTO connections (id, team_id, name, host, credential_id, created_at, updated_at, "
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

TEST_F(Reads, RecordListingAndUsageNeverOpenTheVault) {
  const auto other = new_ulid_string();
  block_on(d.db().execute("INSERT INTO teams (team_id, name, created_at, updated_at) VALUES (?, 'T', 0, 0)", other));
  const auto beta = add(personal, "Beta", "PASSWORD", password("pw"));
  add(personal, "alpha", "AGENT", std::nullopt);
  add(other, "gamma", "AGENT", std::nullopt);
  add(personal, "deleted", "AGENT", std::nullopt, true);
  add_connection(beta, false);
  add_connection(beta, false);
  add_connection(beta, true);

  EXPECT_EQ(names(block_on(list_credentials(d.db(), std::nullopt))), (std::vector<std::string>{"alpha", "Beta", "gamma"}));
  EXPECT_EQ(names(block_on(list_credentials(d.db(), personal))), (std::vector<std::string>{"alpha", "Beta"}));
  EXPECT_TRUE(block_on(list_credentials(d.db(), std::string("nothing"))).empty());

  const Json j = block_on(get_credential(d.db(), beta));
  const Json expected = {{"id", beta},           {"teamId", personal},  {"name", "Beta"},     {"credType", "PASSWORD"},
                         {"username", nullptr},  {"publicKey", nullptr}, {"fingerprint", nullptr},
                         {"hasSecret", true},    {"hasPassphrase", false}, {"usageCount", 2},
                         {"createdAt", 5},       {"updatedAt", 6}};
  EXPECT_EQ(j.dump(), expected.dump());
  EXPECT_EQ(error_of([&] { block_on(get_credential(d.db(), "missing")); }), "credential not found");
}

TEST_F(Reads, WorkspaceCheck) {
  const auto id = add(personal, "p", "AGENT", std::nullopt);
  const auto gone = add(personal, "g", "AGENT", std::nullopt, true);
  EXPECT_NO_THROW(block_on(require_credential_in_workspace(d.db(), id, personal)));
  for (const auto& [cred, team] : {std::pair{id, std::string("other")}, std::pair{gone, personal}}) {
    EXPECT_EQ(error_of([&] { block_on(require_credential_in_workspace(d.db(), cred, team)); }),
              "Credential not found in this workspace");
  }
}

TEST_F(Reads, LoadingTheSecret) {
  const auto pw = add(personal, "p", "PASSWORD", password("hunter2"));
  const auto agent = add(personal, "a", "AGENT", std::nullopt);
  EXPECT_EQ(block_on(load_credential_secret(d.db(), *vault, pw)).password->str(), "hunter2");
  EXPECT_TRUE(block_on(load_credential_secret(d.db(), *locked, agent)).empty());
  EXPECT_EQ(error_of([&] { block_on(load_credential_secret(d.db(), *locked, pw)); }), "crypto error: the vault is locked");
  EXPECT_EQ(error_of([&] { block_on(load_credential_secret(d.db(), *vault, "missing")); }), "credential not found");

  // A sealed secret moved to another credential does not open.
  block_on(d.db().execute("UPDATE credentials SET encrypted_secret = (SELECT encrypted_secret FROM credentials "
                          "WHERE id = ?) WHERE id = ?",
                          pw, agent));
  EXPECT_EQ(error_of([&] { block_on(load_credential_secret(d.db(), *vault, agent)); }),
            "crypto error: could not decrypt secret");
}

}  // namespace
