// Secrets that pass through the dispatcher (a master password, a credential's password, a key
// file's text and a revealed secret) leave no copy in freed memory: while a call runs, every block
// the program frees is searched for the secret first. operator delete is taken over for this
// binary alone (with operator new, so that the two agree).
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "commands/dispatcher.hpp"
#include "commands/registry.hpp"
#include "core/wipe.hpp"
#include "credentials/keygen.hpp"
#include "security/identity_fixture.hpp"
#include "support/dispatch.hpp"
#include "support/null_shell.hpp"

using namespace spindlecrest;

namespace {

std::atomic<bool> g_watch{false};
std::atomic<int> g_found{0};
// Longer than a string's inline buffer, so each copy has a block of its own.
char g_secret[64] = "";

void check_block(void* p, std::size_t size) {
  if (p == nullptr || !g_watch.load(std::memory_order_relaxed)) return;
  if (memmem(p, size, g_secret, std::strlen(g_secret)) != nullptr) g_found.fetch_add(1);
}

}  // namespace

// operator new is taken over too, so that what it gives comes from malloc, as the free below expects.
void* operator new(std::size_t size) {
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  check_block(p, p == nullptr ? 0 : malloc_usable_size(p));
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace {

struct SecretWipe : sc_test::IdentityFixture {
  sc_test::NullShell shell;
  std::unique_ptr<Dispatcher> dispatcher;

  void SetUp() override {
    // A keychain that refuses: the first start waits for a set-up with a master password.
    keychain->refuse_writes = true;
    ASSERT_EQ(start(), IdentityStatus::needs_setup());
    dispatcher = std::make_unique<Dispatcher>(*state, shell);
    register_commands(*dispatcher);
  }

  // The call, watched: how many freed blocks held `secret`. The answer's own text is the caller's
  // to keep; it is overwritten here before it goes.
  int freed_copies(const char* secret, const std::string& command, Json args, sc_test::Answer* answer = nullptr) {
    std::strncpy(g_secret, secret, sizeof g_secret - 1);
    g_found = 0;
    g_watch = true;
    auto got = sc_test::call(*dispatcher, command, std::move(args));
    g_watch = false;
    EXPECT_TRUE(got.ok) << command << ": " << got.text;
    if (answer != nullptr) *answer = got;
    wipe_text(got.text);
    return g_found.load();
  }
};

}  // namespace

TEST_F(SecretWipe, SecretsThroughTheDispatcherAreOverwrittenBeforeTheyAreFreed) {
  {
    Json args = Json::object();
    args["password"] = std::string("master-password-that-must-not-linger-1");
    EXPECT_EQ(freed_copies("master-password-that-must-not-linger-1", "setup_identity", std::move(args)), 0);
  }
  std::string id;
  {
    Json input = {{"name", "db"}, {"credType", "PASSWORD"}, {"username", "me"}};
    input["password"] = std::string("credential-password-that-must-not-linger-2");
    Json args = Json::object();
    args["input"] = std::move(input);
    sc_test::Answer made;
    EXPECT_EQ(freed_copies("credential-password-that-must-not-linger-2", "create_credential", std::move(args), &made),
              0);
    id = made.json()["id"];
  }
  {
    sc_test::Answer revealed;
    EXPECT_EQ(freed_copies("credential-password-that-must-not-linger-2", "reveal_credential", {{"id", id}}, &revealed),
              0);
    EXPECT_NE(revealed.text.find("credential-password-that-must-not-linger-2"), std::string::npos);
    wipe_text(revealed.text);
  }
  {
    sc_test::make_key(dir, "id_wipe", "ed25519", "", "test");
    // A piece of the key's body stands for its text.
    const std::string text = sc_test::read_text(dir.path / "id_wipe");
    const std::string body = text.substr(text.find('\n') + 1, 40);
    sc_test::Answer loaded;
    EXPECT_EQ(freed_copies(body.c_str(), "load_private_key_file", {{"path", (dir.path / "id_wipe").string()}}, &loaded),
              0);
    EXPECT_NE(loaded.text.find(body), std::string::npos);
    wipe_text(loaded.text);
  }
}
