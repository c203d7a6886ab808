// Window input the page cannot see itself: local files dragged onto the view (GTK gives their
// paths, the page only names), and Ctrl+Shift+V, which WebKitGTK does not bind to paste.
#pragma once

#include <functional>
#include <string_view>

#include "core/json.hpp"

typedef struct _WebKitWebView WebKitWebView;

namespace spindlecrest {

inline constexpr std::string_view kDragDropEvent = "plugin:drag-drop";
// At most this many dropped paths are passed on.
inline constexpr std::size_t kMaxDroppedPaths = 1000;

using EmitFn = std::function<void(std::string_view event, const Json& payload)>;

// Connects the handlers; they live as long as the view. The drag events carry
// {kind: "enter" | "over" | "drop" | "leave", x, y in device pixels, paths}.
void attach_view_input(WebKitWebView* view, EmitFn emit);

}  // namespace spindlecrest
