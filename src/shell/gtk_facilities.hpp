// Native dialogs and the desktop's URI handler.
#pragma once

#include "shell/facilities.hpp"

typedef struct _GtkWindow GtkWindow;

namespace spindlecrest {

class GtkFacilities : public Facilities {
 public:
  explicit GtkFacilities(GtkWindow* parent) : parent_(parent) {}
  void message(const MessageRequest& request, std::function<void()> done) override;
  void ask(const MessageRequest& request, std::function<void(bool ok)> done) override;
  void open_dialog(const OpenRequest& request, std::function<void(Json)> done) override;
  void save_dialog(const SaveRequest& request, std::function<void(Json)> done) override;
  void open_url(std::string_view url) override;
  void reveal_item_in_dir(const std::filesystem::path& path) override;

 private:
  GtkWindow* parent_;
};

// Hands a URI to the desktop's default handler; throws AppError Validation with its error text.
void launch_default_for_uri(const std::string& uri);

}  // namespace spindlecrest
