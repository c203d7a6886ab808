// Whether the window's GL can be drawn by a graphics processor. A software rasterizer paints a
// GL-drawn page slower than the engine draws plain elements, so the page is told which it has.
#pragma once

#include <filesystem>

namespace spindlecrest {

// A render node in `dri_dir` (/dev/dri) that this process may open, unless software GL is forced
// (LIBGL_ALWAYS_SOFTWARE). Without one, Mesa can only rasterize in software. Nothing is loaded or
// opened: a GL context of its own would cost the program tens of megabytes.
bool has_render_node(const std::filesystem::path& dri_dir = "/dev/dri");

// Without a graphics processor, GTK's GL and the engine's DMA-BUF renderer only add a software GL
// context to the program and the web process: both are turned off then (GDK_GL,
// WEBKIT_DISABLE_DMABUF_RENDERER), keeping a value the user set. Called before GTK starts.
void turn_off_gl_without_gpu(bool gpu = has_render_node());

}  // namespace spindlecrest
