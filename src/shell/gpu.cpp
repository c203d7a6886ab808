#include "shell/gpu.hpp"

#include <epoxy/gl.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <string>

namespace spindlecrest {

bool is_software_gl(std::string_view renderer) {
  std::string name(renderer);
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  // Mesa's llvmpipe, softpipe and swrast ("Software Rasterizer"), and SwiftShader.
  constexpr std::array<std::string_view, 5> kSoftware = {"llvmpipe", "softpipe", "swrast", "software rasterizer",
                                                         "swiftshader"};
  return name.empty() || std::any_of(kSoftware.begin(), kSoftware.end(),
                                     [&](std::string_view s) { return name.find(s) != std::string::npos; });
}

bool has_hardware_gl(GtkWidget* window) {
  gtk_widget_realize(window);
  GdkWindow* surface = gtk_widget_get_window(window);
  if (surface == nullptr) return false;
  GError* error = nullptr;
  GdkGLContext* context = gdk_window_create_gl_context(surface, &error);
  bool hardware = false;
  if (context != nullptr && gdk_gl_context_realize(context, &error)) {
    gdk_gl_context_make_current(context);
    const auto* renderer = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
    hardware = renderer != nullptr && !is_software_gl(renderer);
    gdk_gl_context_clear_current();
  }
  if (error != nullptr) g_error_free(error);
  if (context != nullptr) g_object_unref(context);
  return hardware;
}

}  // namespace spindlecrest
