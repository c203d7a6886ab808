// Whether the window's GL is drawn by a graphics processor. A software rasterizer paints a
// GL-drawn page slower than the engine draws plain elements, so the page is told which it has.
#pragma once

#include <string_view>

typedef struct _GtkWidget GtkWidget;

namespace spindlecrest {

// A GL renderer name ("llvmpipe (LLVM 15.0.6, 256 bits)") that names a software rasterizer.
bool is_software_gl(std::string_view renderer);

// Realizes `window` when it is not yet. False when it can make no GL context or the context's
// renderer is a software one.
bool has_hardware_gl(GtkWidget* window);

}  // namespace spindlecrest
