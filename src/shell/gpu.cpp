/*
 * Looks for a render node that the process can read and write and, when told there is none, sets
 * two environment variables without overwriting values already present.
 */
#include "shell/gpu.hpp"

#include <unistd.h>

#include <cstdlib>
#include <string_view>
#include <system_error>

namespace spindlecrest {

bool has_render_node(const std::filesystem::path& dri_dir) {
  const char* forced = std::getenv("LIBGL_ALWAYS_SOFTWARE");
  // Unset, empty and "0" count as not forced; "1" returns false before the directory is read.
  if (forced != nullptr && *forced != '\0' && std::string_view(forced) != "0") return false;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dri_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with("renderD") && ::access(it->path().c_str(), R_OK | W_OK) == 0) return true;
  }
  return false;
}

void turn_off_gl_without_gpu(bool gpu) {
  if (gpu) return;
  ::setenv("GDK_GL", "disable", 0);
  ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
}

}  // namespace spindlecrest
