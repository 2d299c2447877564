#include "internal/platform/desktop/x11.h"

#include <gdk/x11/gdkx.h>

namespace tessary::platform::desktop {

bool X11WorkArea(GdkMonitor* monitor, GdkRectangle* area) {
  if (!GDK_IS_X11_MONITOR(monitor)) return false;
  gdk_x11_monitor_get_workarea(monitor, area);
  return true;
}

bool X11Move(GdkSurface* surface, int x, int y) {
  if (!GDK_IS_X11_SURFACE(surface)) return false;
  Display* display = gdk_x11_display_get_xdisplay(gdk_surface_get_display(surface));
  XMoveWindow(display, gdk_x11_surface_get_xid(surface), x, y);
  XFlush(display);
  return true;
}

}  // namespace tessary::platform::desktop
