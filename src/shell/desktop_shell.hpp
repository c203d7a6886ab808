// The desktop shell: one GTK window hosting a WebKitGTK view that shows the embedded front-end from
// app://localhost/, carries the page's calls to the dispatcher and pushes channel messages and app
// events to the page in order.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "state/shell.hpp"

typedef struct _GtkApplication GtkApplication;
typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;

namespace spindlecrest {

class Dispatcher;

inline constexpr std::string_view kWindowLabel = "main";
inline constexpr std::string_view kWindowTitle = "Spindlecrest";
inline constexpr int kWindowWidth = 1320;
inline constexpr int kWindowHeight = 820;
inline constexpr int kWindowMinWidth = 960;
inline constexpr int kWindowMinHeight = 560;
inline constexpr std::string_view kStartUrl = "app://localhost/index.html";

// The script the window injects into the top frame of every page before the page's own scripts:
// a function expression called with the window's key.
extern const std::string_view kPageScript;

struct ShellOptions {
  std::filesystem::path web_data_dir;  // the view's persistent storage
  std::filesystem::path web_cache_dir;
  // The program's registered application: the window joins it, and its activation (a second start)
  // brings the window forward. None in tests.
  GtkApplication* application = nullptr;
};

class DesktopShell : public Shell {
 public:
  // Needs GTK initialised on the calling thread, which becomes the main thread.
  explicit DesktopShell(ShellOptions options);
  ~DesktopShell() override;
  DesktopShell(const DesktopShell&) = delete;
  DesktopShell& operator=(const DesktopShell&) = delete;

  // Calls that arrive before this are rejected.
  void attach(Dispatcher& dispatcher);

  // Loads the start page and shows the window; run does this when it was not done.
  void show();
  // Shows the window with the start page and runs the event loop until the window is closed or
  // SIGINT or SIGTERM arrives (both close the window). Then runs `on_exit` once and returns.
  void run(const std::function<void()>& on_exit);
  // Closes the window as the user would; the loop then ends.
  void request_exit();

  GtkWidget* window() const;
  WebKitWebView* view() const;

  // Shell
  void emit(std::string_view event, const Json& payload) override;
  std::shared_ptr<Channel> channel(const Json& arg) override;
  void open_path(const std::filesystem::path& path) override;
  void open_url(std::string_view url) override;
  void post_main(std::function<void()> fn) override;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Runs `fn` on the GTK main thread: at once when called there, else on the loop's next turn.
void run_on_main(std::function<void()> fn);

}  // namespace spindlecrest
