// Against a real Secret Service (gnome-keyring under its own session bus, see keyring_session.sh).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

#include "core/app_error.hpp"
#include "core/seams.hpp"
#include "core/ulid.hpp"
#include "security/key_store.hpp"

using namespace spindlecrest;

TEST(SecretService, StoreReadBackRemove) {
  // Without the session script there is no keyring to talk to, so the test is skipped and not
  // failed.
  if (std::getenv("SC_KEYRING_SESSION") == nullptr) GTEST_SKIP() << "needs keyring_session.sh";
  KeyStore store(make_secret_service_backend());
  // A new id for each run, so entries already in the keyring can't collide with this one.
  const auto user = new_ulid_string();
  IdentitySecret secret;
  random_bytes({secret.data(), secret.size()});
  EXPECT_FALSE(store.load(user));
  store.store(user, secret);
  EXPECT_EQ(store.load(user), secret);
  auto listed = store.identity_entries();
  // The keyring may hold other identities too, so the test searches for its own entry and doesn't
  // compare the whole list.
  EXPECT_NE(std::find(listed.begin(), listed.end(), keychain_entry(user)), listed.end());
  store.delete_entry(user);
  EXPECT_FALSE(store.load(user));
  listed = store.identity_entries();
  EXPECT_EQ(std::find(listed.begin(), listed.end(), keychain_entry(user)), listed.end());
}

// The store reaches the keychain, but its answer comes after the caller gave up: the entry the
// caller never recorded is removed again.
TEST(SecretService, AStoreAnsweringLateLeavesNoEntry) {
  if (std::getenv("SC_KEYRING_SESSION") == nullptr) GTEST_SKIP() << "needs keyring_session.sh";
  KeyStore reader(make_secret_service_backend());
  // This store gives up after 200 ms. The reader keeps the default limit, so its checks aren't cut
  // short.
  KeyStore store(make_secret_service_backend(std::chrono::milliseconds(200)));
  const auto user = new_ulid_string();
  IdentitySecret secret;
  random_bytes({secret.data(), secret.size()});

  std::promise<void> gave_up;
  // A shared future can be copied, which lets the hook's lambda hold its own copy.
  auto release = gave_up.get_future().share();
  {
    // Holds the finished keychain call back until the promise is set, well past the 200 ms limit.
    // The ten seconds only keep a failed test from hanging.
    seams::Hook hook(seams::keychain_call_finished, [release] { release.wait_for(std::chrono::seconds(10)); });
    EXPECT_THROW(store.store(user, secret), AppError);
  }
  // Set only after store has thrown, which fixes the order: the caller gives up first, then the
  // answer arrives and the entry is cleaned up.
  gave_up.set_value();

  bool gone = false;
  // The removal runs after store has returned, so the test polls every 20 ms and fails only if the
  // entry is still there after ten seconds.
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       !gone && std::chrono::steady_clock::now() < deadline;) {
    gone = !reader.load(user);
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(gone) << "the late store's entry is still in the keychain";
}

TEST(SecretService, NoSessionBusFailsAtOnce) {
  const char* saved = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // The value is copied because changing the environment may invalidate the pointer that getenv
  // returned.
  std::string keep = saved != nullptr ? saved : "";
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::string keep_runtime = runtime != nullptr ? runtime : "";
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ::setenv("XDG_RUNTIME_DIR", "/nonexistent", 1);
  // Both variables are changed by now, since a D-Bus client may still find the bus through
  // XDG_RUNTIME_DIR when the address is unset.
  KeyStore store(make_secret_service_backend());
  IdentitySecret secret;
  try {
    store.store("01HZZZZZZZZZZZZZZZZZZZZZZA", secret);
    // Records the failure without leaving the test, so the environment is restored below in either
    // case.
    ADD_FAILURE() << "stored without a session bus";
  } catch (const AppError& e) {
    EXPECT_EQ(e.text(), "OS keychain unavailable: no D-Bus session bus");
  }
  // If the address wasn't set before, it is unset now and needs nothing. XDG_RUNTIME_DIR was
  // overwritten, so it has to be removed again when it had no value.
  if (saved != nullptr) ::setenv("DBUS_SESSION_BUS_ADDRESS", keep.c_str(), 1);
  if (runtime != nullptr)
    ::setenv("XDG_RUNTIME_DIR", keep_runtime.c_str(), 1);
  else
    ::unsetenv("XDG_RUNTIME_DIR");
}
