/*
 * Reads, writes and moves the file that holds a user's identity secret, either as plain hex or
 * encrypted under a key derived from a password. Reading goes from bounded UTF-8 text to a parsed
 * document to the 64-byte secret, and damage on the way becomes an error that names the file.
 * Writing builds the whole text in memory, puts it in a temporary file, flushes it and renames it
 * into place, so a reader finds either the old file or the complete new one. Changes of name are
 * followed by a sync of the folder.
 */
#include "security/identity_key_file.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

#include "core/app_error.hpp"
#include "core/hex.hpp"
#include "core/json.hpp"
#include "core/small_file.hpp"
#include "core/ulid.hpp"
#include "core/utf8.hpp"

namespace spindlecrest {

namespace {

// with_key_file recognises this error by comparing for equality, so code below it must throw
// exactly this one to have the file named in the message.
AppError corrupt() { return AppError::crypto("the key file is corrupt"); }

AppError io_errno(int err) { return AppError::io(std::strerror(err)); }

}  // namespace

namespace {

// Keeps the reason apart from its wording, because the two readers below describe the same
// failures differently.
struct SecretFileFailure {
  enum class Why { System, NotRegular, TooLarge, NotText } why = Why::System;
  int err = 0;  // errno for System
};

// On failure returns nothing and fills failure; on success failure is left untouched.
std::optional<SecretString> try_read_secret_file(const std::filesystem::path& path, SecretFileFailure& failure) {
  SmallFileError error;
  auto text = read_small_file(path, kMaxSecretFileSize, error);
  if (!text) {
    switch (error.step) {
      case SmallFileError::Step::NotRegular: failure = {SecretFileFailure::Why::NotRegular, 0}; break;
      case SmallFileError::Step::TooLarge: failure = {SecretFileFailure::Why::TooLarge, 0}; break;
      default: failure = {SecretFileFailure::Why::System, error.err}; break;
    }
    return std::nullopt;
  }
  if (!is_valid_utf8(text->view())) {
    failure = {SecretFileFailure::Why::NotText, 0};
    return std::nullopt;
  }
  return text;
}

constexpr std::string_view kRestoreKeyFile = " Put the file back from a backup, then try again.";

// The key file's own texts: which file, and what brings it back.
SecretString read_key_file_text(const std::filesystem::path& file) {
  SecretFileFailure failure;
  auto text = try_read_secret_file(file, failure);
  if (text) return std::move(*text);
  std::string why;
  std::string_view advice = kRestoreKeyFile;
  switch (failure.why) {
    case SecretFileFailure::Why::NotRegular:
      why = "not a regular file";
      advice = " Put the key file back in its place, then try again.";
      break;
    case SecretFileFailure::Why::TooLarge:
      why = "it is not a key file (larger than " + std::to_string(kMaxSecretFileSize / 1024) + " KiB)";
      break;
    case SecretFileFailure::Why::NotText: why = "it is not a key file (not UTF-8 text)"; break;
    case SecretFileFailure::Why::System:
      why = std::strerror(failure.err);
      // The file is there but may not be read, so restoring a backup would not help. Other system
      // errors, such as a missing file, keep the restore advice.
      if (failure.err == EACCES || failure.err == EPERM) advice = " Let your user read it, then try again.";
      break;
  }
  throw AppError::io("could not read the identity key file " + file.string() + ": " + why + "." + std::string(advice));
}

AppError corrupt_key_file(const std::filesystem::path& file) {
  return AppError::crypto("the key file is corrupt: " + file.string() + "." + std::string(kRestoreKeyFile));
}

}  // namespace

// Shares the checks of the key file reader, but its messages are short and leave out the path.
SecretString read_secret_file(const std::filesystem::path& path) {
  SecretFileFailure failure;
  auto text = try_read_secret_file(path, failure);
  if (text) return std::move(*text);
  switch (failure.why) {
    case SecretFileFailure::Why::NotRegular: throw AppError::io("not a regular file");
    case SecretFileFailure::Why::TooLarge: throw AppError::io("the file is too large");
    case SecretFileFailure::Why::NotText: throw AppError::io("stream did not contain valid UTF-8");
    case SecretFileFailure::Why::System: break;
  }
  throw io_errno(failure.err);
}

namespace {

// Wipes every string inside a parsed document before it is released.
void wipe_json(Json& j) {
  // Takes a reference to the stored string, because a copy would be wiped in its place. Arrays and
  // objects are walked recursively; member names and numbers are left as they are.
  if (j.is_string()) {
    auto& s = j.get_ref<std::string&>();
    wipe(s.data(), s.size());
  } else if (j.is_structured()) {
    for (auto& v : j) wipe_json(v);
  }
}

// Being a destructor, this also runs when parsing or opening throws. The document has to outlive
// it.
struct JsonWiper {
  Json& j;
  ~JsonWiper() { wipe_json(j); }
};

// Returns a reference into the document, so a secret is not copied to memory that the wiper does
// not reach. The reference is good for as long as the document is.
const std::string& member_string(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) throw corrupt();
  return it->get_ref<const std::string&>();
}

// Negative numbers and fractions are not unsigned and count as damage. 4294967295 is the largest
// value accepted; 4294967296 is refused instead of being cut to 0.
std::uint32_t member_u32(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number_unsigned()) throw corrupt();
  auto v = it->get<std::uint64_t>();
  if (v > 0xFFFFFFFFull) throw corrupt();
  return static_cast<std::uint32_t>(v);
}

// Nothing is escaped, so value has to be text that JSON can hold as it is: hex, digits, a checked
// ULID or a fixed word. last leaves out the comma, which JSON does not allow before a closing
// brace.
void append_member(std::string& out, std::string_view indent, std::string_view name, std::string_view value,
                   bool quoted, bool last) {
  out += indent;
  out += '"';
  out += name;
  out += "\": ";
  if (quoted) out += '"';
  out += value;
  if (quoted) out += '"';
  out += last ? "\n" : ",\n";
}

}  // namespace

// First refuses values that Argon2 itself does not permit, then those above this program's own
// limits, with a different message for each group. Writing a file goes through the same checks, so
// parameters refused on opening are refused on creation too.
AeadKey derive_file_key(const SecretString& password, ByteView salt, const KdfParams& params) {
  auto bad = [](std::string_view why) {
    return AppError::crypto("bad key derivation parameters: " + std::string(why));
  };
  if (params.m_kib < 8) throw bad("m_kib must be at least 8");
  if (params.p < 1) throw bad("p must be at least 1");
  if (params.p > 16'777'215) throw bad("p must be at most 16777215");
  // The product is computed in 64 bits so that it cannot wrap. With p = 4, m_kib has to be at
  // least 32.
  if (static_cast<std::uint64_t>(params.m_kib) < 8ull * params.p) throw bad("m_kib must be at least 8 times p");
  if (params.t < 1) throw bad("t must be at least 1");
  // An edited file must not make the derivation ask for terabytes or run for hours.
  auto too_costly = [](std::string_view why) { return AppError::crypto("key derivation failed: " + std::string(why)); };
  if (params.m_kib > kMaxKdfMemoryKib) throw too_costly("m_kib must be at most " + std::to_string(kMaxKdfMemoryKib));
  if (params.t > kMaxKdfPasses) throw too_costly("t must be at most " + std::to_string(kMaxKdfPasses));
  if (params.p > kMaxKdfLanes) throw too_costly("p must be at most " + std::to_string(kMaxKdfLanes));
  AeadKey key;
  auto r = argon2id(bytes_of(password.view()), salt, params.m_kib, params.t, params.p, {key.data(), 32});
  if (!r.ok) throw AppError::crypto("key derivation failed: " + r.error);
  return key;
}

// Surrounding ASCII whitespace is dropped, so a final newline does no harm. The 128 hex digits are
// two for each of the 64 secret bytes; any other length or a non-hex digit gives nothing, and the
// caller chooses the error.
std::optional<IdentitySecret> parse_secret_hex(std::string_view text) {
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  if (text.size() != 128) return std::nullopt;
  IdentitySecret secret;
  if (!from_hex_into(text, {secret.data(), secret.size()})) return std::nullopt;
  return secret;
}

namespace {

// The parsed document, wiped when it goes.
struct KeyFileDoc {
  Json doc;
  // Declared after doc, so it is destroyed first, while the document still exists. Because it
  // holds a reference, a copied or moved KeyFileDoc would wipe the wrong document; parse_key_file
  // therefore fills an object in place.
  JsonWiper wiper{doc};
  std::string protection;
  std::optional<std::string> user_id;
  std::optional<std::string> personal_team_id;
};

// A member naming an id: a ULID, or nothing as far as this build can tell.
std::optional<std::string> ulid_member(const Json& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_string() || !is_ulid(it->get_ref<const std::string&>())) return std::nullopt;
  return it->get<std::string>();
}

void parse_key_file(const SecretString& text, KeyFileDoc& out) {
  try {
    out.doc = parse_json(text.view());
  } catch (const std::exception&) {
    // The parser's own error is replaced, so malformed JSON ends in the same error as a missing or
    // mistyped member.
    throw corrupt();
  }
  const Json& doc = out.doc;
  if (!doc.is_object()) throw corrupt();
  out.protection = member_string(doc, "protection");
  if (out.protection != "none" && out.protection != "argon2id") throw corrupt();
  member_u32(doc, "version");  // required, never checked
  out.user_id = ulid_member(doc, "user_id");
  out.personal_team_id = ulid_member(doc, "personal_team_id");
}

// The protection member picks the path. A file marked none yields its secret directly and any
// password given is ignored.
IdentitySecret open_key_file(const KeyFileDoc& file, const std::optional<SecretString>& password) {
  const Json& doc = file.doc;
  if (file.protection == "none") {
    auto secret = parse_secret_hex(member_string(doc, "secret"));
    if (!secret) throw corrupt();
    return *secret;
  }

  auto kdf_it = doc.find("kdf");
  if (kdf_it == doc.end() || !kdf_it->is_object()) throw corrupt();
  KdfParams params{member_u32(*kdf_it, "m_kib"), member_u32(*kdf_it, "t"), member_u32(*kdf_it, "p")};
  const auto& salt_hex = member_string(doc, "salt");
  const auto& nonce_hex = member_string(doc, "nonce");
  const auto& cipher_hex = member_string(doc, "ciphertext");
  // Asked for after the members have been found, so a file lacking one is reported as corrupt
  // without troubling the user for a password.
  if (!password) throw AppError::validation("Enter your master password");

  auto salt = from_hex(salt_hex);
  auto nonce_bytes = from_hex(nonce_hex);
  auto cipher = from_hex(cipher_hex);
  // Covers bad hex in any of the three values. The nonce must be exactly 12 bytes, which makes the
  // copy into the fixed array fit.
  if (!salt || !nonce_bytes || nonce_bytes->size() != 12 || !cipher) throw corrupt();
  Nonce12 nonce{};
  std::copy(nonce_bytes->begin(), nonce_bytes->end(), nonce.begin());

  auto key = derive_file_key(*password, *salt, params);
  // The associated data has to be the same constant that key_file_text used, or no password opens
  // the file.
  auto plain = aead_decrypt(key.span(), nonce, bytes_of(kIdentityFileAad), *cipher);
  // The cipher's authentication check fails when the derived key is not the one used for writing,
  // which is how a wrong password shows; no separate password hash is stored.
  if (!plain) throw AppError::validation("Wrong master password");
  if (plain->size() != 64) throw corrupt();
  IdentitySecret secret;
  std::copy_n(plain->data(), 64, secret.data());
  return secret;
}

// Reads and parses `identity.key`, then runs `use` on it; a damaged file names itself.
template <class F>
auto with_key_file(const std::filesystem::path& dir, F&& use) {
  const auto file = dir / kIdentityKeyFile;
  auto text = read_key_file_text(file);
  try {
    KeyFileDoc parsed;
    parse_key_file(text, parsed);
    // parsed is wiped and destroyed on return, so use must return values of its own and no
    // reference into the document.
    return use(parsed);
  } catch (const AppError& e) {
    // Just the corrupt error is rewritten. Others, such as a missing or wrong password, pass
    // through unchanged.
    if (e == corrupt()) throw corrupt_key_file(file);
    throw;
  }
}

}  // namespace

IdentitySecret read_identity_key_file(const std::filesystem::path& dir, const std::optional<SecretString>& password) {
  return with_key_file(dir, [&](const KeyFileDoc& file) { return open_key_file(file, password); });
}

KeyFileOwner inspect_identity_key_file(const std::filesystem::path& dir) {
  return with_key_file(dir, [](const KeyFileDoc& file) {
    // A file that could not be opened with its password is no identity to keep: it says so now.
    if (file.protection == "none") open_key_file(file, std::nullopt);
    return KeyFileOwner{file.protection != "none", file.user_id, file.personal_team_id};
  });
}

namespace {

AppError already_there(const std::filesystem::path& path) {
  return AppError::validation(path.string() + " already exists; nothing was written over it");
}

// Moves `from` to `to`; without `replace`, never over an entry of that name.
int move_file(const std::filesystem::path& from, const std::filesystem::path& to, bool replace) {
  // RENAME_NOREPLACE lets the kernel test and move in one step, so an entry created just before
  // the move is still not overwritten; the result is then EEXIST. The error number is returned,
  // not thrown, so that callers can word that case themselves.
  const int r = replace ? ::rename(from.c_str(), to.c_str())
                        : ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
  return r == 0 ? 0 : errno;
}

}  // namespace

void write_private_file(const std::filesystem::path& dir, std::string_view name, std::string_view text, bool replace) {
  const std::string file(name);
  const auto tmp = dir / (file + ".tmp");
  // The temporary file sits in the same folder because a rename cannot cross file systems. O_TRUNC
  // clears what an earlier attempt left, and O_NOFOLLOW refuses a symbolic link under that name.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw io_errno(errno);
  // errno is passed in as an argument and so is read before close, which could change it.
  auto fail = [&](int err) {
    ::close(fd);
    return io_errno(err);
  };
  // An older temporary file may have had a wider mode.
  if (::fchmod(fd, 0600) != 0) throw fail(errno);
  std::size_t done = 0;
  // write may take fewer bytes than asked: of 300 bytes it may store 200, and the next turn sends
  // the remaining 100. A call interrupted by a signal is repeated.
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw fail(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  // The content is flushed before the rename; otherwise a crash could leave the final name on an
  // empty or partial file.
  if (::fsync(fd) != 0) throw fail(errno);
  // A failed close is not passed through fail, which would close the same descriptor a second
  // time.
  if (::close(fd) != 0) throw io_errno(errno);
  if (const int err = move_file(tmp, dir / file, replace); err != 0) {
    // EEXIST means the name was taken and replace was off. The temporary file holds key text that
    // is no longer needed, so it is removed before the error is thrown.
    if (err != EEXIST) throw io_errno(err);
    std::error_code ignored;
    std::filesystem::remove(tmp, ignored);
    throw already_there(dir / file);
  }
  // The new name is on disk before anything that relies on it (a keychain entry deleted next).
  if (const int err = sync_folder(dir); err != 0) throw io_errno(err);
}

namespace {

SecretString key_file_text(const KeyFileIds& ids, const IdentitySecret& secret,
                           const std::optional<SecretString>& password, const KdfParams& params) {
  // The ids go into the file as they are: only ULIDs keep the JSON whole.
  if (!is_ulid(ids.user_id)) throw AppError::validation("invalid user id");
  if (!is_ulid(ids.personal_team_id)) throw AppError::validation("invalid Personal workspace id");
  auto append_ids = [&](std::string& out) {
    append_member(out, "  ", "user_id", ids.user_id, true, false);
    append_member(out, "  ", "personal_team_id", ids.personal_team_id, true, false);
  };
  std::string text;
  // The unprotected form, with its 128 hex digits, fits in 512 bytes. The string therefore does
  // not have to grow, which would leave a copy of the secret in freed memory.
  text.reserve(512);
  text += "{\n";
  if (password) {
    std::array<std::uint8_t, 16> salt{};
    // Salt and nonce are drawn anew for each file, so writing the same secret with the same
    // password gives a different key and ciphertext.
    random_bytes(salt);
    auto nonce = random_nonce();
    auto key = derive_file_key(*password, salt, params);
    std::vector<std::uint8_t> cipher;
    try {
      cipher = aead_encrypt(key.span(), nonce, bytes_of(kIdentityFileAad), secret.span());
    } catch (const AppError&) {
      throw AppError::crypto("could not encrypt the key file");
    }
    append_member(text, "  ", "protection", "argon2id", true, false);
    append_member(text, "  ", "version", "1", false, false);
    append_ids(text);
    text += "  \"kdf\": {\n";
    // The parameters are stored beside the ciphertext because opening derives the key from these
    // values; files written with other settings stay readable.
    append_member(text, "    ", "m_kib", std::to_string(params.m_kib), false, false);
    append_member(text, "    ", "t", std::to_string(params.t), false, false);
    append_member(text, "    ", "p", std::to_string(params.p), false, true);
    text += "  },\n";
    append_member(text, "  ", "salt", to_hex(salt), true, false);
    append_member(text, "  ", "nonce", to_hex(nonce), true, false);
    append_member(text, "  ", "ciphertext", to_hex(cipher), true, true);
  } else {
    // A second copy of the secret in hex, wiped once it has been appended. The full text ends up
    // in a SecretString.
    std::string hex = to_hex(secret.span());
    append_member(text, "  ", "protection", "none", true, false);
    append_member(text, "  ", "version", "1", false, false);
    append_ids(text);
    append_member(text, "  ", "secret", hex, true, true);
    wipe(hex.data(), hex.size());
  }
  text += "}";
  return SecretString(std::move(text));
}

}  // namespace

void write_identity_key_file(const std::filesystem::path& dir, std::string_view name, const KeyFileIds& ids,
                             const IdentitySecret& secret, const std::optional<SecretString>& password,
                             const KdfParams& params) {
  auto text = key_file_text(ids, secret, password, params);
  write_private_file(dir, name, text.view());
}

void create_identity_key_file(const std::filesystem::path& dir, const KeyFileIds& ids, const IdentitySecret& secret,
                              const std::optional<SecretString>& password) {
  auto text = key_file_text(ids, secret, password, KdfParams{});
  // Passing false for replace means that an identity already in the folder stops the call instead
  // of being overwritten.
  write_private_file(dir, kIdentityKeyFile, text.view(), false);
}

// Proposes a name and reserves nothing. If the dated name and its -2 form exist, the loop stops at
// -3. After 999 it gives up and may return a taken name, which set_aside_identity_key_file then
// refuses to overwrite.
std::string kept_key_file_name(const std::filesystem::path& dir) {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  char date[16];
  std::strftime(date, sizeof date, "%Y-%m-%d", &utc);
  const std::string stem = std::string("identity-") + date;
  std::string name = stem + ".key";
  auto taken = [&dir](const std::string& n) {
    std::error_code ec;
    // symlink_status looks at the entry itself, so a link whose target is gone still counts as
    // taken.
    const auto type = std::filesystem::symlink_status(dir / n, ec).type();
    return type != std::filesystem::file_type::not_found && type != std::filesystem::file_type::none;
  };
  for (int n = 2; n < 1000 && taken(name); ++n) name = stem + "-" + std::to_string(n) + ".key";
  return name;
}

// Renames the current key file, so its content is neither read nor copied, and an entry already
// called name stays as it is.
void set_aside_identity_key_file(const std::filesystem::path& dir, std::string_view name) {
  const auto to = dir / std::string(name);
  if (const int err = move_file(dir / kIdentityKeyFile, to, false); err != 0) {
    if (err == EEXIST) throw already_there(to);
    throw io_errno(err);
  }
  if (const int err = sync_folder(dir); err != 0) throw io_errno(err);
}

void settle_identity_key_file(const std::filesystem::path& dir, std::string_view suffix) {
  // The suffix becomes part of a file name; a ULID holds just letters and digits, so the path
  // stays inside dir.
  if (!is_ulid(suffix)) throw AppError::validation("invalid staged key file suffix");
  const std::string prefix = std::string(kIdentityKeyFile) + ".";
  const auto staged = dir / (prefix + std::string(suffix));
  std::error_code ec;
  // A missing staged file is no error, so the call can be repeated after the rename has been done;
  // it then goes on to the clean-up.
  if (std::filesystem::is_regular_file(staged, ec)) {
    if (::rename(staged.c_str(), (dir / kIdentityKeyFile).c_str()) != 0) throw io_errno(errno);
    if (const int err = sync_folder(dir); err != 0) throw io_errno(err);
  }
  // Runs after the chosen file is in place and synced, so the files deleted below are those staged
  // under other suffixes.
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) throw AppError::io(ec.message());
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    auto name = it->path().filename().string();
    // The prefix ends in a dot, so identity.key itself does not match. Names ending in .tmp are
    // spared, which includes the temporary files of write_private_file.
    if (name.compare(0, prefix.size(), prefix) == 0 &&
        !(name.size() >= 4 && name.compare(name.size() - 4, 4, ".tmp") == 0)) {
      std::error_code ignored;
      std::filesystem::remove(it->path(), ignored);
    }
  }
}

// A file that is already absent is no error, and a failed removal is not reported to the caller.
void delete_identity_key_file(const std::filesystem::path& dir) {
  std::error_code ignored;
  std::filesystem::remove(dir / kIdentityKeyFile, ignored);
}

}  // namespace spindlecrest
