// preview_import, default_ssh_config_path, apply_import, render_export, write_export.
#include "commands/dispatcher.hpp"
#include "commands/registry.hpp"
#include "import/apply.hpp"
#include "import/export.hpp"
#include "import/preview.hpp"
#include "state/app_state.hpp"

namespace spindlecrest {

void register_import_commands(Dispatcher& d) {
  d.add_task("preview_import", [](CommandContext& c) -> Task<Json> {
    auto source = c.args.required<ImportSource>("source");
    // Both the path and the content may be absent. This handler does not choose between them or
    // demand one; preview_import receives both as given.
    auto path = c.args.optional<std::string>("path");
    auto content = c.args.optional<std::string>("content");
    co_return Json(co_await preview_import(*c.state.db, source, std::move(path), std::move(content)));
  });
  d.add_task("default_ssh_config_path", [](CommandContext&) -> Task<Json> {
    auto path = default_ssh_config_path();
    // Null tells the caller that there is no default path to offer.
    co_return path ? Json(*path) : Json(nullptr);
  });
  d.add_write("apply_import", [](CommandContext& c) -> Task<Json> {
    auto request = c.args.required<ImportRequest>("request");
    // The references point at objects held by the app state, not at copies, so they stay usable
    // while this coroutine is suspended.
    auto& pool = *c.state.db;
    auto& vault = *c.state.vault;
    co_return Json(co_await apply_import(pool, vault, std::move(request)));
  });
  d.add_task("render_export", [](CommandContext& c) -> Task<Json> {
    auto format = c.args.required<ExportFormat>("format");
    // An absent list stays distinct from an empty one on its way to export_text.
    auto ids = c.args.optional<std::vector<std::string>>("ids");
    // The parentheses are needed because member access binds tighter than co_await. Only the text
    // of the result is sent.
    co_return (co_await export_text(*c.state.db, format, std::move(ids))).text;
  });
  d.add_task("write_export", [](CommandContext& c) -> Task<Json> {
    auto format = c.args.required<ExportFormat>("format");
    auto ids = c.args.optional<std::vector<std::string>>("ids");
    auto path = c.args.required<std::string>("path");
    co_return co_await write_export(*c.state.db, format, std::move(ids), std::move(path));
  });
}

}  // namespace spindlecrest
