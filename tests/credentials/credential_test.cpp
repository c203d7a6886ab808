// Building the secret to store from the editor's input, the input's shape, and sealing.
#include <gtest/gtest.h>

#include "core/app_error.hpp"
#include "credentials/credential.hpp"
#include "credentials/keygen.hpp"
#include "vault/vault.hpp"

using namespace spindlecrest;

namespace {

// Keeps nullptr and "" apart: the first is a field not given, the second one given as empty.
std::optional<SecretString> s(const char* v) { return v ? std::optional<SecretString>(SecretString(v)) : std::nullopt; }
std::optional<std::string> str(const std::optional<SecretString>& v) {
  return v ? std::optional<std::string>(v->str()) : std::nullopt;
}

// Stands for what is already stored before an edit; the input helper below stands for what the
// editor sends.
CredentialSecret secret(const char* pw, const char* key, const char* pass) {
  CredentialSecret out;
  out.password = s(pw);
  out.private_key = s(key);
  out.passphrase = s(pass);
  return out;
}

// The name is a fixed valid one, since these tests are about the secret and not the name.
CredentialInput input(CredType kind, const char* pw, const char* key, const char* pass) {
  CredentialInput in;
  in.name = "n";
  in.cred_type = kind;
  in.password = s(pw);
  in.private_key = s(key);
  in.passphrase = s(pass);
  return in;
}

// Returns the display text of an expected AppError, or "(no error)" when the call succeeds, so
// that a missing refusal fails the comparison.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const AppError& e) {
    return e.display();
  }
  return "(no error)";
}

// Building a key credential has to parse a real private key. Two are made once for the suite and
// kept as text, and the directory is removed when the suite ends.
struct Build : ::testing::Test {
  static inline sc_test::TempDir* dir = nullptr;
  static inline std::string key_a, key_b;
  static void SetUpTestSuite() {
    dir = new sc_test::TempDir();
    key_a = sc_test::make_key(*dir, "a", "ed25519", "", "a@host");
    key_b = sc_test::make_key(*dir, "b", "ed25519", "", "b@host");
  }
  static void TearDownTestSuite() { delete dir; }
};

TEST_F(Build, PasswordRules) {
  // Both an absent and an empty password keep the stored one, or are refused if nothing is stored.
  // A single space is a password in its own right: passwords are not trimmed.
  struct Case {
    const char* stored;
    const char* given;
    std::optional<std::string> result;  // none: "Password is required"
  } cases[] = {
      {nullptr, nullptr, std::nullopt}, {nullptr, "", std::nullopt}, {nullptr, " ", " "},
      {"old", nullptr, "old"},          {"old", "", "old"},          {"old", "new", "new"},
  };
  for (const auto& c : cases) {
    // The key and passphrase are filled in on purpose; a password credential must not carry them
    // into its result.
    auto in = input(CredType::Password, c.given, "ignored", "ignored");
    if (!c.result) {
      EXPECT_EQ(error_of([&] { build_credential_secret(CredType::Password, secret(c.stored, nullptr, nullptr), in); }),
                "Password is required");
      continue;
    }
    auto built = build_credential_secret(CredType::Password, secret(c.stored, nullptr, nullptr), in);
    EXPECT_EQ(str(built.secret->password), c.result);
    EXPECT_FALSE(built.secret->private_key);
    EXPECT_FALSE(built.secret->passphrase);
    EXPECT_FALSE(built.public_key);
    EXPECT_FALSE(built.has_passphrase());
  }
}

TEST_F(Build, KeyKeepsWhatIsNotGivenAndTrimsWhatIs) {
  const std::string stored_a = key_a;  // as stored: trimmed and one line feed
  // Takes off the key's final line feed and wraps the rest in blank lines and spaces. Trimming and
  // adding one line feed back must give exactly key_b.
  const std::string pasted_b = "\n\n  " + key_b.substr(0, key_b.size() - 1) + "   \n\n";
  struct Case {
    const char* name;
    const char* stored_key;
    const char* stored_pass;
    const char* given_key;
    const char* given_pass;
    std::string key;
    std::optional<std::string> pass;
  } cases[] = {
      {"rename keeps key and passphrase", stored_a.c_str(), "pp", "   ", nullptr, key_a, "pp"},
      {"new key keeps the stored passphrase", stored_a.c_str(), "pp", pasted_b.c_str(), nullptr, key_b, "pp"},
      {"empty passphrase removes it", stored_a.c_str(), "pp", nullptr, "", key_a, std::nullopt},
      {"passphrase for a plain key is kept", nullptr, nullptr, key_a.c_str(), "pp2", key_a, "pp2"},
  };
  // The trace adds the case's name to a failure, which the shared assertions alone wouldn't show.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto built = build_credential_secret(CredType::Key, secret(nullptr, c.stored_key, c.stored_pass),
                                         input(CredType::Key, "ignored", c.given_key, c.given_pass));
    EXPECT_EQ(str(built.secret->private_key), c.key);
    EXPECT_EQ(str(built.secret->passphrase), c.pass);
    EXPECT_FALSE(built.secret->password);
    EXPECT_EQ(built.has_passphrase(), c.pass.has_value());
    // Public key and fingerprint are worked out from the private key, so they are present even
    // when the stored key was kept and none was given.
    EXPECT_TRUE(built.public_key->starts_with("ssh-ed25519 "));
    EXPECT_TRUE(built.fingerprint->starts_with("SHA256:"));
  }
  // With nothing stored and no passphrase given, the written text holds the privateKey field
  // alone.
  auto plain = build_credential_secret(CredType::Key, {}, input(CredType::Key, nullptr, key_a.c_str(), nullptr));
  const Json only_key{{"privateKey", key_a}};
  EXPECT_EQ(std::string(write_credential_secret(*plain.secret).view()), only_key.dump());
}

TEST_F(Build, KeyRefusals) {
  // Blank text counts as no key given, and nothing is stored to fall back on. The second input
  // isn't blank, so it gets as far as being recognised as a key and fails there.
  EXPECT_EQ(
      error_of([&] { build_credential_secret(CredType::Key, {}, input(CredType::Key, nullptr, " \n\t", nullptr)); }),
      "Private key is required");
  EXPECT_EQ(
      error_of([&] { build_credential_secret(CredType::Key, {}, input(CredType::Key, nullptr, "hello", nullptr)); }),
      "Not a recognized private key (expected a \"-----BEGIN \xE2\x80\xA6 PRIVATE KEY-----\" block)");
}

TEST_F(Build, AgentStoresNothing) {
  // Stored and given secrets are both complete here, and still none of it is taken over.
  auto built = build_credential_secret(CredType::Agent, secret("pw", key_a.c_str(), "pp"),
                                       input(CredType::Agent, "pw", key_a.c_str(), "pp"));
  EXPECT_FALSE(built.secret);
  EXPECT_FALSE(built.public_key);
  EXPECT_FALSE(built.fingerprint);
  EXPECT_FALSE(built.has_passphrase());
}

TEST(CredentialInputShape, RequiredKeysKindsAndNulls) {
  // null reads the same as a missing field, and the unknown field "other" is skipped. The empty
  // passphrase stays present, and the name keeps its spaces, because trimming happens later.
  auto in = Json{{"teamId", nullptr},   {"name", " n "},    {"credType", "KEY"},
                 {"username", nullptr}, {"passphrase", ""}, {"other", 5}}
                .get<CredentialInput>();
  EXPECT_EQ(in.name, " n ");
  EXPECT_EQ(in.cred_type, CredType::Key);
  EXPECT_FALSE(in.team_id);
  EXPECT_FALSE(in.password);
  EXPECT_EQ(str(in.passphrase), "");

  // Kinds are matched exactly, so "key" is refused. These errors are std::invalid_argument, not
  // AppError.
  struct Case {
    Json j;
    const char* why;
  } cases[] = {
      {Json{{"credType", "KEY"}}, "missing field `name`"},
      {Json{{"name", "n"}}, "missing field `credType`"},
      {Json{{"name", "n"}, {"credType", "key"}}, "unknown variant `key`, expected one of `PASSWORD`, `KEY`, `AGENT`"},
      {Json{{"name", "n"}, {"credType", "KEY"}, {"password", 1}}, "invalid type for `password`, expected a string"},
  };
  for (const auto& c : cases) {
    try {
      c.j.get<CredentialInput>();
      ADD_FAILURE() << c.j.dump();
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), c.why);
    }
  }
}

TEST(CredType, ExactTexts) {
  // Each kind must survive the way to text and back. The spelling "Password" is refused, as case
  // matters here too.
  for (auto k : {CredType::Password, CredType::Key, CredType::Agent}) EXPECT_EQ(parse_cred_type(cred_type_text(k)), k);
  EXPECT_EQ(error_of([] { parse_cred_type("Password"); }), "unknown credential type Password");
}

TEST(Sealing, BoundToWorkspaceAndCredentialAndNeverPlain) {
  auto vault = new_vault();
  CredentialSecret pw = secret("hunter2-hunter2", nullptr, nullptr);
  // The vault isn't unlocked yet at this point, so sealing has to fail.
  EXPECT_EQ(error_of([&] { seal_credential_secret(*vault, "T", "C", pw); }), "crypto error: the vault is locked");
  vault->unlock_vault(generate_identity("U", "D"));
  WorkspaceKey key;
  key.key.bytes.fill(7);
  vault->add_workspace_key("T", 1, key);
  // Both workspaces get the same key. When opening under "T2" fails below, the cause is therefore
  // the binding to the workspace and not a different key.
  vault->add_workspace_key("T2", 1, key);

  // No secret gives no sealed value, and nothing is encrypted.
  EXPECT_FALSE(seal_credential_secret(*vault, "T", "C", std::nullopt));
  auto sealed = *seal_credential_secret(*vault, "T", "C", pw);
  const std::string as_text(sealed.begin(), sealed.end());
  EXPECT_EQ(as_text.find("hunter2"), std::string::npos);
  // The sealed size is the compact JSON, 30 bytes here, plus a fixed overhead. Stray spaces or
  // extra fields in the written text would show up as a different size.
  EXPECT_EQ(sealed.size(), std::string(R"({"password":"hunter2-hunter2"})").size() + kSealedOverhead);
  EXPECT_EQ(str(open_credential_secret(*vault, "T", "C", sealed).password), "hunter2-hunter2");
  // The same bytes that opened just above fail as soon as either the credential id or the
  // workspace is changed.
  EXPECT_EQ(error_of([&] { open_credential_secret(*vault, "T", "C2", sealed); }),
            "crypto error: could not decrypt secret");
  EXPECT_EQ(error_of([&] { open_credential_secret(*vault, "T2", "C", sealed); }),
            "crypto error: could not decrypt secret");
}

}  // namespace
