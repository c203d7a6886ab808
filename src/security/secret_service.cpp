// The Secret Service backend over libsecret. Every call runs on a thread of its own and is
// cancelled when it does not finish in time, so a keyring prompt nobody answers cannot hang
// the caller.
#include <libsecret/secret.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

#include "core/seams.hpp"
#include "security/key_store.hpp"
#include "state/paths.hpp"

namespace spindlecrest {

namespace {

// SECRET_SCHEMA_DONT_MATCH_NAME makes lookups go by the service and account attributes alone,
// whatever schema name an item was stored under. The entry with a null name ends the attribute
// list.
const SecretSchema* schema() {
  static const SecretSchema s = {"com.spindlecrest.app",
                                 SECRET_SCHEMA_DONT_MATCH_NAME,
                                 {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                 0,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr};
  return &s;
}

// True when a session bus can be reached without starting one.
bool session_bus_present() {
  const char* addr = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (addr != nullptr && *addr != '\0') return true;
  // Without an address, the usual socket is looked for, such as /run/user/1000/bus. A file system
  // error counts as no bus, because exists with an error code returns false instead of throwing.
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::error_code ec;
  return runtime != nullptr && *runtime != '\0' && std::filesystem::exists(std::filesystem::path(runtime) / "bus", ec);
}

// Shared by the waiting caller and the worker thread. The mutex guards `done` and `abandoned`; the
// worker writes `error` and `found` without it, which works because the caller reads them only
// after seeing `done` under the lock.
struct Call {
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  bool abandoned = false;  // the caller stopped waiting
  std::string error;       // empty on success
  std::optional<SecretString> found;
  GCancellable* cancellable = g_cancellable_new();
  ~Call() { g_object_unref(cancellable); }
};

// Takes ownership of the error and frees it. A null error still gives a text, since run takes an
// empty one for success.
std::string take_error(GError* error) {
  std::string text = error != nullptr && error->message != nullptr ? error->message : "unknown error";
  if (error != nullptr) g_error_free(error);
  return text;
}

class SecretServiceBackend : public KeychainBackend {
 public:
  explicit SecretServiceBackend(std::chrono::milliseconds timeout) : timeout_(timeout) {}

  void store(const std::string& entry, const SecretString& value) override {
    // The worker can outlive this call after a timeout, so it gets its own copies and not the
    // caller's references.
    SecretString copy = value;
    // A store that answers after the caller gave up may still have written: the caller recorded
    // nothing, so the entry goes again.
    auto late = [entry] {
      // Passes no cancellable, because the call's own has been cancelled by the time this runs.
      // The result is ignored, as nobody is waiting for it.
      secret_password_clear_sync(schema(), nullptr, nullptr, "service", kIdentifier.data(), "account", entry.c_str(),
                                 nullptr);
    };
    run(
        [entry, copy = std::move(copy)](Call& c) {
          GError* error = nullptr;
          std::string label = std::string(kProductName) + " " + entry;
          gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                                   copy.str().c_str(), c.cancellable, &error, "service",
                                                   kIdentifier.data(), "account", entry.c_str(), nullptr);
          if (!ok) c.error = take_error(error);
        },
        late);
  }

  std::optional<SecretString> get(const std::string& entry) override {
    return run([entry](Call& c) {
      GError* error = nullptr;
      gchar* value = secret_password_lookup_sync(schema(), c.cancellable, &error, "service", kIdentifier.data(),
                                                 "account", entry.c_str(), nullptr);
      // A null value without an error means there is no such entry; `found` then stays empty and
      // the caller gets nothing.
      if (error != nullptr) {
        c.error = take_error(error);
      } else if (value != nullptr) {
        c.found = SecretString(std::string(value));
      }
      if (value != nullptr) secret_password_free(value);
    });
  }

  void remove(const std::string& entry) override {
    run([entry](Call& c) {
      GError* error = nullptr;
      secret_password_clear_sync(schema(), c.cancellable, &error, "service", kIdentifier.data(), "account",
                                 entry.c_str(), nullptr);
      // Looks at the error and not at the return value, which is also false when nothing matched,
      // so removing an absent entry succeeds.
      if (error != nullptr) c.error = take_error(error);
    });
  }

  std::vector<std::string> entries() override {
    // Filled on the call's thread; read only once it is done.
    auto names = std::make_shared<std::vector<std::string>>();
    run([names](Call& c) {
      GError* error = nullptr;
      // Giving no account matches each entry of the service, and SECRET_SEARCH_ALL is needed
      // because the search otherwise stops at the first match.
      GList* items = secret_password_search_sync(schema(), SECRET_SEARCH_ALL, c.cancellable, &error, "service",
                                                 kIdentifier.data(), nullptr);
      if (error != nullptr) {
        c.error = take_error(error);
        return;
      }
      for (GList* item = items; item != nullptr; item = item->next) {
        GHashTable* attributes = secret_retrievable_get_attributes(SECRET_RETRIEVABLE(item->data));
        if (attributes == nullptr) continue;
        const auto* account = static_cast<const char*>(g_hash_table_lookup(attributes, "account"));
        // The text belongs to the attribute table, so it is copied before the table is released.
        if (account != nullptr) names->emplace_back(account);
        g_hash_table_unref(attributes);
      }
      g_list_free_full(items, g_object_unref);
    });
    return *names;
  }

 private:
  // Runs `body` on a thread of its own. When it finishes after the caller gave up, `late` runs on
  // that thread.
  std::optional<SecretString> run(std::function<void(Call&)> body, std::function<void()> late = {}) {
    if (!session_bus_present()) throw KeychainError("no D-Bus session bus");
    auto call = std::make_shared<Call>();
    // The closure holds its own reference to the call, so the detached thread can finish after run
    // has thrown.
    std::thread([call, body = std::move(body), late = std::move(late)] {
      body(*call);
      SC_SEAM(keychain_call_finished);
      bool abandoned = false;
      {
        // Setting `done` and reading `abandoned` under one lock settles a finish right at the
        // deadline: either the caller sees the result or the worker sees that it was given up and
        // runs `late`. That cleanup may block, so it runs after the lock is released.
        std::lock_guard lock(call->mutex);
        call->done = true;
        abandoned = call->abandoned;
        call->done_cv.notify_all();
      }
      if (abandoned && late) late();
    }).detach();
    std::unique_lock lock(call->mutex);
    // The predicate is checked once more at the deadline, so a result that has just arrived still
    // counts. Cancelling only asks libsecret to stop; the caller doesn't wait for the thread to
    // end.
    if (!call->done_cv.wait_for(lock, timeout_, [&] { return call->done; })) {
      call->abandoned = true;
      g_cancellable_cancel(call->cancellable);
      throw KeychainError("the keychain did not answer in time");
    }
    if (!call->error.empty()) throw KeychainError(call->error);
    return std::move(call->found);
  }

  std::chrono::milliseconds timeout_;
};

}  // namespace

std::shared_ptr<KeychainBackend> make_secret_service_backend(std::chrono::milliseconds timeout) {
  return std::make_shared<SecretServiceBackend>(timeout);
}

}  // namespace spindlecrest
