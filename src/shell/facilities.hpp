// The shell's own facilities behind "plugin:" names: native dialogs and the opener. The desktop
// shell shows real dialogs; the test host answers them from its queue.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "state/shell.hpp"

namespace spindlecrest {

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot
};

struct MessageRequest {
  std::string message;
  std::optional<std::string> title;
  std::string kind = "info";  // "info", "warning" or "error"
};

struct OpenRequest {
  std::optional<std::string> title;
  bool directory = false;
  bool multiple = false;
  std::vector<FileFilter> filters;
};

struct SaveRequest {
  std::optional<std::string> title;
  std::optional<std::string> default_path;
  std::vector<FileFilter> filters;
};

class Facilities {
 public:
  virtual ~Facilities() = default;
  virtual void message(const MessageRequest& request, std::function<void()> done) = 0;
  virtual void ask(const MessageRequest& request, std::function<void(bool ok)> done) = 0;
  // `done` gets a path, a list of paths (multiple), or null when cancelled.
  virtual void open_dialog(const OpenRequest& request, std::function<void(Json)> done) = 0;
  virtual void save_dialog(const SaveRequest& request, std::function<void(Json)> done) = 0;
  // Both throw AppError Validation with the opener's text.
  virtual void open_url(std::string_view url) = 0;
  virtual void reveal_item_in_dir(const std::filesystem::path& path) = 0;
};

// True for an absolute URL whose scheme is http, https, mailto or tel.
bool opener_allows(std::string_view url);

inline bool is_plugin_call(std::string_view name) { return name.starts_with("plugin:"); }

// Reads a facility call's arguments and runs it; the responder is answered exactly once. A name
// that is not a facility is rejected with "Command {} not found".
void route_plugin(Facilities& facilities, const std::string& name, const Json& args,
                  std::shared_ptr<Responder> responder);

}  // namespace spindlecrest
