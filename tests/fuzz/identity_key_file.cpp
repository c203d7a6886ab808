// The identity key file reader: whatever `identity.key` holds, a read ends in the secret or in an
// error of the file's kinds that names the file; what the file says of its owner without a
// password agrees with the read; a file written again for its owner and Personal workspace reads
// back the same.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "check.hpp"
#include "core/app_error.hpp"
#include "security/identity_key_file.hpp"

using namespace spindlecrest;

namespace {

const std::filesystem::path& folder() {
  static const std::filesystem::path dir = [] {
    std::string name = (std::filesystem::temp_directory_path() / "sc-fuzz-key-XXXXXX").string();
    FUZZ_CHECK(::mkdtemp(name.data()) != nullptr);
    return std::filesystem::path(name);
  }();
  return dir;
}

struct Outcome {
  std::optional<AppError> error;
  bool ok() const { return !error; }
};

template <class F>
Outcome run(F&& f) {
  try {
    f();
  } catch (const AppError& e) {
    return {e};
  }
  return {};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto& dir = folder();
  const std::string file = (dir / kIdentityKeyFile).string();
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  std::optional<IdentitySecret> secret;
  const auto read = run([&] { secret = read_identity_key_file(dir, std::nullopt); });
  KeyFileOwner owner;
  const auto inspected = run([&] { owner = inspect_identity_key_file(dir); });

  if (read.ok()) {
    // A plain file: its owner reads too, and writing it again keeps owner and secret.
    FUZZ_CHECK(inspected.ok() && !owner.is_protected);
    const KeyFileIds ids{owner.user_id.value_or("01HZZZZZZZZZZZZZZZZZZZZZZV"),
                         owner.personal_team_id.value_or("01HPPPPPPPPPPPPPPPPPPPPPPP")};
    write_identity_key_file(dir, kIdentityKeyFile, ids, *secret, std::nullopt);
    FUZZ_CHECK(read_identity_key_file(dir, std::nullopt) == *secret);
    const auto again = inspect_identity_key_file(dir);
    FUZZ_CHECK(again.user_id == ids.user_id && again.personal_team_id == ids.personal_team_id);
    return 0;
  }
  const AppError& e = *read.error;
  if (e == AppError::validation("Enter your master password")) {
    FUZZ_CHECK(inspected.ok() && owner.is_protected);
    return 0;
  }
  // Every other failure is the file's own, unreadable or damaged, and names it.
  FUZZ_CHECK(e.kind() == ErrorKind::Io || e.kind() == ErrorKind::Crypto);
  FUZZ_CHECK(e.text().find(file) != std::string::npos);
  // What cannot be read cannot be owned, but for a protected file whose password would be asked.
  FUZZ_CHECK(!inspected.ok() || owner.is_protected);
  if (owner.user_id) FUZZ_CHECK(owner.user_id->size() == 26);
  if (owner.personal_team_id) FUZZ_CHECK(owner.personal_team_id->size() == 26);
  return 0;
}
