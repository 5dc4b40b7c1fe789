// The application's icon, compiled into the shell from icons/icon.png as a GLib resource, so that
// showing it reads no file.
#include "shell/linux/shell_state.h"

// Defined by the source that glib-compile-resources generates from the icon.
extern "C" void pathmole_app_icon_register_resource(void);

namespace pathmole::gtk {

void register_app_icon() {
  pathmole_app_icon_register_resource();
}

ObjectRef<GdkTexture> app_icon() {
  return adopt(gdk_texture_new_from_resource(PATHMOLE_APP_ICON_RESOURCE));
}

}  // namespace pathmole::gtk
