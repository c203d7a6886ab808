// The identity key file: both kinds round trip, damaged and refused files give their errors,
// writes replace the file whole, staged files settle.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include <set>
#include "core/app_error.hpp"
#include "core/hex.hpp"
#include "core/json.hpp"
#include "security/identity_key_file.hpp"
#include "support/temp_dir.hpp"

using namespace spindlecrest;
using sc_test::TempDir;

namespace {

// Both ids are well-formed ULIDs because inspection hands back only ids of that form: with
// something like "../x" here, the owner checks below would get no id at all.
const std::string kUser = "01HZZZZZZZZZZZZZZZZZZZZZZV";
const std::string kPersonal = "01HPPPPPPPPPPPPPPPPPPPPPPP";
const KeyFileIds kIds{kUser, kPersonal};

// Small parameters keep the tests quick; the file format is the same.
const KdfParams kFast{64, 1, 1};

// Byte i is i * 3 + 1, so the secret starts 1, 4, 7. As 3 and 256 share no factor, values repeat
// only after 256 positions, and a shifted, swapped or missing byte makes the comparison fail.
IdentitySecret sample_secret() {
  IdentitySecret s;
  for (std::size_t i = 0; i < s.size(); ++i) s.bytes[i] = static_cast<std::uint8_t>(i * 3 + 1);
  return s;
}

// Runs `f` and returns the AppError it throws. Only AppError is caught, so an exception of another
// type leaves the helper and fails the test. When nothing is thrown the result is a database error
// reading "<no error>", which matches none of the kinds or texts expected here.
AppError error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const AppError& e) {
    return e;
  }
  return AppError::db("<no error>");
}

// Returns an optional so that a test can set a given password against std::nullopt, which stands
// for no password at all.
std::optional<SecretString> pw(const char* text) { return SecretString(text); }

}  // namespace

TEST(KeyFile, PlainAndProtectedRoundTrips) {
  TempDir dir;
  write_identity_key_file(dir.path, kIdentityKeyFile, kIds, sample_secret(), std::nullopt);
  EXPECT_EQ(read_identity_key_file(dir.path, std::nullopt), sample_secret());
  // A caller may pass a password before it knows which kind of file is there; for a plain one it
  // changes nothing.
  EXPECT_EQ(read_identity_key_file(dir.path, pw("anything")), sample_secret()) << "a password is ignored";
  auto plain = parse_json(dir.read("identity.key"));
  EXPECT_EQ(plain["protection"], "none");
  EXPECT_EQ(plain["user_id"], kUser);
  EXPECT_EQ(plain["personal_team_id"], kPersonal);
  // Indented two spaces a level, no newline after the final brace.
  EXPECT_EQ(dir.read("identity.key"), plain.dump(2));

  // The protected file is written over the plain one in the same folder, so reading it back also
  // shows that the kind of protection can change in place.
  write_identity_key_file(dir.path, kIdentityKeyFile, kIds, sample_secret(), pw("correct horse"), kFast);
  EXPECT_EQ(read_identity_key_file(dir.path, pw("correct horse")), sample_secret());
  // A password that is absent and one that is wrong give different messages, so a caller can tell
  // a first prompt from a failed attempt.
  auto e = error_of([&] { read_identity_key_file(dir.path, std::nullopt); });
  EXPECT_EQ(e, AppError::validation("Enter your master password"));
  e = error_of([&] { read_identity_key_file(dir.path, pw("wrong horse")); });
  EXPECT_EQ(e, AppError::validation("Wrong master password"));

  auto doc = parse_json(dir.read("identity.key"));
  EXPECT_EQ(dir.read("identity.key"), doc.dump(2));
  std::vector<std::string> keys;
  for (auto& [k, v] : doc.items()) keys.push_back(k);
  // The order is part of the check: the keys are collected as the parsed document lists them, so
  // moving a field in the writer fails here even when its value is right.
  EXPECT_EQ(keys, (std::vector<std::string>{"protection", "version", "user_id", "personal_team_id", "kdf", "salt",
                                            "nonce", "ciphertext"}));
  // Hex takes two digits a byte: 32 digits are a 16-byte salt, 24 a 12-byte nonce and 160 an
  // 80-byte ciphertext.
  EXPECT_EQ(doc["salt"].get<std::string>().size(), 32u);
  EXPECT_EQ(doc["nonce"].get<std::string>().size(), 24u);
  EXPECT_EQ(doc["ciphertext"].get<std::string>().size(), 160u);
  // The protected file must not carry the secret in the clear anywhere, under whatever field name.
  EXPECT_EQ(dir.read("identity.key").find(to_hex(sample_secret().span())), std::string::npos);

  // Default parameters are the ones new files carry.
  write_identity_key_file(dir.path, kIdentityKeyFile, kIds, sample_secret(), pw("correct horse"));
  doc = parse_json(dir.read("identity.key"));
  // No parameters were passed to this write, so the defaults apply: 65536 KiB is 64 MiB, against
  // the 64 KiB of `kFast`. Changing the defaults changes what new files carry and has to be
  // matched here.
  EXPECT_EQ(doc["kdf"], parse_json(R"({"m_kib":65536,"t":3,"p":1})"));
}

TEST(KeyFile, OverwriteLeavesOneOwnerOnlyFileAndNoTemporary) {
  TempDir dir;
  write_identity_key_file(dir.path, kIdentityKeyFile, kIds, sample_secret(), std::nullopt);
  // A temporary left by an interrupted write, readable by everyone. The next write must neither
  // stop at it nor let its 0644 mode pass to the finished key file.
  dir.write("identity.key.tmp", "stale");
  ::chmod((dir.path / "identity.key.tmp").c_str(), 0644);
  IdentitySecret other;
  write_identity_key_file(dir.path, kIdentityKeyFile, kIds, other, std::nullopt);
  EXPECT_EQ(read_identity_key_file(dir.path, std::nullopt), other);
  std::vector<std::string> names;
  for (auto& e : std::filesystem::directory_iterator(dir.path)) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"identity.key"});
  struct stat st {};
  ASSERT_EQ(::stat((dir.path / "identity.key").c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Whose a file is and its Personal workspace, read without its password; files of earlier builds
// do not say.
TEST(KeyFile, OwnerWithoutPassword) {
  TempDir dir;
  // Puts raw text in place of the key file and inspects it, for contents that the writer itself
  // would not produce.
  auto owner_of = [&](const std::string& text) {
    dir.write("identity.key", text);
    return inspect_identity_key_file(dir.path);
  };
  write_identity_key_file(dir.path, kIdentityKeyFile, kIds, sample_secret(), pw("password1"), kFast);
  // Inspection takes no password, so the protected file has to keep both ids outside its
  // ciphertext.
  auto owner = inspect_identity_key_file(dir.path);
  EXPECT_TRUE(owner.is_protected);
  EXPECT_EQ(owner.user_id, kUser);
  EXPECT_EQ(owner.personal_team_id, kPersonal);
  write_identity_key_file(dir.path, kIdentityKeyFile, kIds, sample_secret(), std::nullopt);
  owner = inspect_identity_key_file(dir.path);
  EXPECT_FALSE(owner.is_protected);
  EXPECT_EQ(owner.user_id, kUser);
  EXPECT_EQ(owner.personal_team_id, kPersonal);

  const std::string hex = to_hex(sample_secret().span());
  const std::string earlier = R"({"protection": "none", "version": 1, "secret": ")" + hex + "\"}";
  struct Case {
    const char* what;
    std::string text;
  } no_owner[] = {
      {"an earlier build's file", earlier},
      {"an id that is no ULID", R"({"user_id": "../x", "protection": "none", "version": 1, "secret": ")" + hex + "\"}"},
      {"an id that is no text", R"({"user_id": 7, "protection": "none", "version": 1, "secret": ")" + hex + "\"}"},
  };
  // A missing or malformed id only means that the owner is unknown. The secret must still read, or
  // a user with such a file would be locked out of their identity.
  for (const auto& c : no_owner) {
    owner = owner_of(c.text);
    EXPECT_FALSE(owner.user_id) << c.what;
    EXPECT_FALSE(owner.personal_team_id) << c.what;
    EXPECT_EQ(read_identity_key_file(dir.path, std::nullopt), sample_secret()) << c.what;
  }
  // The last build's file names its user alone; a Personal workspace id that is no ULID is none.
  const std::string owner_only = R"({"protection": "none", "version": 1, "user_id": ")" + kUser;
  // The two ids are judged separately: a Personal workspace id that is absent or malformed does
  // not take the valid user id with it.
  for (const std::string& text : {owner_only + R"(", "secret": ")" + hex + "\"}",
                                  owner_only + R"(", "personal_team_id": "x/y", "secret": ")" + hex + "\"}"}) {
    owner = owner_of(text);
    EXPECT_EQ(owner.user_id, kUser) << text;
    EXPECT_FALSE(owner.personal_team_id) << text;
  }
  // A plain file whose secret does not read is no identity to take up.
  EXPECT_THROW(owner_of(R"({"protection": "none", "version": 1, "user_id": ")" + kUser + R"(", "secret": "00"})"),
               AppError);
  // Writing is stricter than reading: a malformed or empty id, in either place, is refused with an
  // error, whereas inspection just reports it as absent.
  for (const KeyFileIds& ids : {KeyFileIds{"a\"b", kPersonal}, KeyFileIds{kUser, "a\"b"}, KeyFileIds{kUser, ""}}) {
    EXPECT_THROW(write_identity_key_file(dir.path, kIdentityKeyFile, ids, sample_secret(), std::nullopt), AppError);
  }
}

// A new identity's key file and a key set aside never take the place of a file already there.
TEST(KeyFile, NewAndSetAsideFilesReplaceNothing) {
  TempDir dir;
  // The content is not even a valid key file. Creation must refuse because the name is taken,
  // without judging whether what is there is worth keeping.
  dir.write("identity.key", "the user's only key");
  auto e = error_of([&] { create_identity_key_file(dir.path, kIds, sample_secret(), std::nullopt); });
  EXPECT_EQ(
      e, AppError::validation((dir.path / "identity.key").string() + " already exists; nothing was written over it"));
  EXPECT_EQ(dir.read("identity.key"), "the user's only key");
  EXPECT_FALSE(std::filesystem::exists(dir.path / "identity.key.tmp"));

  const auto name = kept_key_file_name(dir.path);
  // The name carries a date, so only its length is compared, against a sample of the same shape.
  EXPECT_EQ(name.size(), std::string("identity-2026-12-17.key").size()) << name;
  dir.write(name, "an earlier kept key");
  const auto second = kept_key_file_name(dir.path);
  // Dropping the four characters of ".key" and adding "-2.key" turns identity-2026-12-17.key into
  // identity-2026-12-17-2.key. The name moved on because the first one is now taken on disk.
  EXPECT_EQ(second, name.substr(0, name.size() - 4) + "-2.key");
  // Choosing a free name and moving the file are separate calls, so the move checks again. Given a
  // taken name it fails, and both files keep their content.
  e = error_of([&] { set_aside_identity_key_file(dir.path, name); });
  EXPECT_EQ(e.kind(), ErrorKind::Validation);
  EXPECT_EQ(dir.read(name), "an earlier kept key");
  EXPECT_EQ(dir.read("identity.key"), "the user's only key");

  set_aside_identity_key_file(dir.path, second);
  EXPECT_EQ(dir.read(second), "the user's only key");
  EXPECT_FALSE(std::filesystem::exists(dir.path / "identity.key"));
  // No key file and no staged file exist at this point. Settling clears away names that begin
  // "identity.key.", and a kept key begins "identity-", so it must survive.
  settle_identity_key_file(dir.path, kUser);
  EXPECT_EQ(dir.read(second), "the user's only key") << "settling keeps it";

  // With the old key moved aside the name is free, and the same call that was refused above now
  // succeeds.
  create_identity_key_file(dir.path, kIds, sample_secret(), std::nullopt);
  EXPECT_EQ(read_identity_key_file(dir.path, std::nullopt), sample_secret());
}

TEST(KeyFile, LenientReading) {
  TempDir dir;
  std::string hex = to_hex_upper(sample_secret().span());
  // One file gathers what the reader tolerates: an unknown field, another field order, an
  // unfamiliar version number, upper-case hex and white space around it. The \n sits in a raw
  // string, so JSON decodes it to a newline inside the value.
  dir.write("identity.key", R"({"extra": [1,2], "secret": "  )" + hex + R"(\n", "version": 7, "protection": "none"})");
  EXPECT_EQ(read_identity_key_file(dir.path, std::nullopt), sample_secret());

  write_identity_key_file(dir.path, kIdentityKeyFile, kIds, sample_secret(), pw("password1"), kFast);
  auto doc = parse_json(dir.read("identity.key"));
  doc["version"] = 9;
  // Decoding and encoding again changes the letters' case but not the bytes, so decryption still
  // succeeds. The file is then written without indentation, which the reader accepts too.
  doc["ciphertext"] = to_hex_upper(*from_hex(doc["ciphertext"].get<std::string>()));
  dir.write("identity.key", doc.dump());
  EXPECT_EQ(read_identity_key_file(dir.path, pw("password1")), sample_secret());
}

TEST(KeyFile, CorruptAndRefusedFiles) {
  TempDir dir;
  write_identity_key_file(dir.path, kIdentityKeyFile, kIds, sample_secret(), pw("password1"), kFast);
  // Parsed once and copied for each case, so a case differs from a working file by its own edit
  // alone.
  const auto good = parse_json(dir.read("identity.key"));
  const std::string corrupt = "crypto error: the key file is corrupt: " + (dir.path / "identity.key").string() +
                              ". Put the file back from a backup, then try again.";
  struct Case {
    const char* what;
    std::function<void(Json&)> edit;
    std::string display;  // starts with
  } cases[] = {
      {"scrypt", [](Json& d) { d["protection"] = "scrypt"; }, corrupt},
      {"nonce of 11 bytes", [](Json& d) { d["nonce"] = std::string(22, 'a'); }, corrupt},
      {"no ciphertext", [](Json& d) { d.erase("ciphertext"); }, corrupt},
      {"version as text", [](Json& d) { d["version"] = "1"; }, corrupt},
      {"space inside the salt", [](Json& d) { d["salt"] = " " + d["salt"].get<std::string>().substr(1); }, corrupt},
      {"m_kib 4", [](Json& d) { d["kdf"]["m_kib"] = 4; }, "crypto error: bad key derivation parameters: m_kib"},
      {"p 0", [](Json& d) { d["kdf"]["p"] = 0; }, "crypto error: bad key derivation parameters: p"},
      {"t 0", [](Json& d) { d["kdf"]["t"] = 0; }, "crypto error: bad key derivation parameters: t"},
      {"m_kib under 8p", [](Json& d) { d["kdf"]["p"] = 16; }, "crypto error: bad key derivation parameters: m_kib"},
      {"salt of 4 bytes", [](Json& d) { d["salt"] = "00112233"; }, "crypto error: key derivation failed: "},
      {"m_kib 4e9", [](Json& d) { d["kdf"]["m_kib"] = 4'000'000'000u; },
       "crypto error: key derivation failed: m_kib must be at most 4194304"},
      {"t 65", [](Json& d) { d["kdf"]["t"] = 65; }, "crypto error: key derivation failed: t must be at most 64"},
      {"p 65",
       [](Json& d) {
         d["kdf"]["p"] = 65;
         // Memory must be at least 8 KiB for each unit of p. Raising it to 8 * 65 = 520 satisfies
         // that rule, so the upper limit on p is what refuses the file. The earlier case with p 16
         // keeps 64 KiB where 128 are needed and meets the memory rule instead.
         d["kdf"]["m_kib"] = 8 * 65;
       },
       "crypto error: key derivation failed: p must be at most 64"},
      {"altered ciphertext",
       [](Json& d) {
         auto c = d["ciphertext"].get<std::string>();
         // Swapping one hex digit for another keeps the text valid and its length right, so the
         // file parses and only decryption fails. That failure looks the same as a wrong password
         // and is reported as one.
         c[0] = c[0] == '0' ? '1' : '0';
         d["ciphertext"] = c;
       },
       "Wrong master password"},
  };
  for (const auto& c : cases) {
    auto doc = good;
    c.edit(doc);
    dir.write("identity.key", doc.dump());
    auto e = error_of([&] { read_identity_key_file(dir.path, pw("password1")); });
    // Only the start is compared, as some of the expected texts stop before the detail that
    // follows them.
    EXPECT_EQ(e.display().substr(0, c.display.size()), c.display) << c.what << ": " << e.display();
  }

  // These are an empty file, text that is no JSON, a secret two digits shorter than the next one's
  // 128, a file without a version, and an array where an object belongs. All give the same message
  // as a damaged protected file.
  const std::string plain_cases[] = {
      "",
      "not json",
      R"({"protection":"none","version":1,"secret":")" + std::string(126, 'a') + "\"}",
      R"({"protection":"none","secret":")" + std::string(128, 'a') + "\"}",
      R"(["protection"])",
  };
  for (const auto& text : plain_cases) {
    dir.write("identity.key", text);
    EXPECT_EQ(error_of([&] { read_identity_key_file(dir.path, std::nullopt); }).display(), corrupt) << text;
  }
}

// A key file that cannot be read keeps its kind and says which file it is and what to do.
TEST(KeyFile, UnreadableFileNamesItselfAndTheWayBack) {
  TempDir dir;
  const std::string file = (dir.path / "identity.key").string();
  const std::string restore = " Put the file back from a backup, then try again.";
  const std::string cannot = "io error: could not read the identity key file " + file + ": ";
  struct Case {
    const char* what;
    std::function<void()> make;
    std::string display;
  } cases[] = {
      {"missing", [] {}, cannot + "No such file or directory." + restore},
      {"random bytes", [&] { dir.write("identity.key", "\xff\xfe\x01{"); },
       cannot + "it is not a key file (not UTF-8 text)." + restore},
      {"too large", [&] { dir.write("identity.key", std::string(kMaxSecretFileSize + 1, ' ')); },
       cannot + "it is not a key file (larger than 8 KiB)." + restore},
      {"a folder", [&] { std::filesystem::create_directory(dir.path / "identity.key"); },
       cannot + "not a regular file. Put the key file back in its place, then try again."},
      {"a fifo", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); },
       cannot + "not a regular file. Put the key file back in its place, then try again."},
      {"no read access",
       [&] {
         // Root reads a file whatever its mode, so under root the read succeeds and the empty
         // object is reported as corrupt; other users get the permission error.
         dir.write("identity.key", "{}");
         ::chmod(file.c_str(), 0);
       },
       ::geteuid() == 0 ? std::string("crypto error: the key file is corrupt: " + file + "." + restore)
                        : cannot + "Permission denied. Let your user read it, then try again."},
  };
  for (const auto& c : cases) {
    // The cases leave a file, a folder or a fifo under the same name, and the first needs nothing
    // there, so each starts by clearing it. The fifo has no writer: a reader that opened it in the
    // ordinary blocking way would hang the test.
    std::filesystem::remove_all(dir.path / "identity.key");
    c.make();
    // The error is the same with and without a password: a file that cannot be read is reported as
    // such before any password is asked for.
    for (const auto& password : {std::optional<SecretString>(), pw("password1")}) {
      auto e = error_of([&] { read_identity_key_file(dir.path, password); });
      EXPECT_EQ(e.display(), c.display) << c.what;
    }
  }
}

TEST(KeyFile, ParseSecretHex) {
  auto hex = to_hex(sample_secret().span());
  EXPECT_EQ(parse_secret_hex(" \n" + hex + "\t "), sample_secret());
  EXPECT_FALSE(parse_secret_hex(hex.substr(2)));
  EXPECT_FALSE(parse_secret_hex(hex + "00"));
  // One digit is replaced by a space, so the length is still right and only the check of the
  // characters can refuse it. White space is trimmed at the ends, not skipped inside.
  EXPECT_FALSE(parse_secret_hex(hex.substr(0, 64) + " " + hex.substr(65)));
}

TEST(KeyFile, SettleStagedFiles) {
  TempDir dir;
  const std::string a = "01HZZZZZZZZZZZZZZZZZZZZZZA";
  const std::string b = "01HZZZZZZZZZZZZZZZZZZZZZZB";
  write_identity_key_file(dir.path, kIdentityKeyFile, kIds, IdentitySecret{}, std::nullopt);
  // The staged file carries user a's id as its suffix and holds a different secret from the
  // current key file, so the read after settling shows which of the two won.
  write_identity_key_file(dir.path, "identity.key." + a, {a, kPersonal}, sample_secret(), std::nullopt);
  dir.write("identity.key." + b, "other user");
  dir.write("identity.key.old", "old");
  dir.write("identity.key.tmp", "temporary");
  dir.write("identity.key." + b + ".tmp", "staged temporary");
  settle_identity_key_file(dir.path, a);
  EXPECT_EQ(read_identity_key_file(dir.path, std::nullopt), sample_secret());
  std::set<std::string> names;
  for (auto& e : std::filesystem::directory_iterator(dir.path)) names.insert(e.path().filename().string());
  // The file staged for a has become identity.key, while the one for b and the .old file are gone.
  // Both names ending in .tmp stay, including the one that also carries b's id.
  EXPECT_EQ(names, (std::set<std::string>{"identity.key", "identity.key.tmp", "identity.key." + b + ".tmp"}));

  // The suffix comes from another device: only a ULID is taken, before any path is built.
  for (const char* bad : {"../../etc/passwd", "", "x", "01HZZZZZZZZZZZZZZZZZZZZZZ/"}) {
    EXPECT_EQ(error_of([&] { settle_identity_key_file(dir.path, bad); }).kind(), ErrorKind::Validation) << bad;
  }
}

TEST(KeyFile, DeriveFileKeyParameterBounds) {
  std::array<std::uint8_t, 16> salt{};
  SecretString p("password");
  // The smallest memory allowed with p 1, as 8 * 1 = 8 KiB.
  EXPECT_NO_THROW(derive_file_key(p, salt, {8, 1, 1}));
  // The error's bare text is compared, without the "crypto error: " that its display form puts in
  // front, and only its first 31 characters, so the parameter named after them is left open.
  EXPECT_EQ(error_of([&] {
              derive_file_key(p, salt, {8, 1, 16'777'216});
            })
                .text()
                .substr(0, 31),
            "bad key derivation parameters: ");
  // Salt and parameters are equal, so the one capital letter alone must change the key: passwords
  // are not folded to one case.
  EXPECT_NE(derive_file_key(p, salt, {64, 1, 1}).key, derive_file_key(SecretString("Password"), salt, {64, 1, 1}).key);
}
