// The application's icon, compiled into the shell from icons/icon.png, so that showing it reads
// no file.
#include <cstddef>
#include <cstdint>

#include "shell/linux/shell_state.h"

namespace pathmole::gtk {

// Defined by the source that the build generates from the icon.
extern const std::uint8_t app_icon_png[];
extern const std::size_t app_icon_png_size;

ObjectRef<GdkTexture> app_icon() {
  GBytes* bytes = g_bytes_new_static(app_icon_png, app_icon_png_size);
  auto texture = adopt(gdk_texture_new_from_bytes(bytes, nullptr));
  g_bytes_unref(bytes);
  return texture;
}

}  // namespace pathmole::gtk
