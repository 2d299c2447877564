/*
 * Wraps the few Xlib calls the desktop code needs behind GDK monitor and surface handles. Each
 * function first checks that the object belongs to the X11 backend and returns false otherwise, so
 * callers can fall back on other displays.
 */
#include "internal/platform/desktop/x11.h"

#include <X11/Xatom.h>
#include <gdk/x11/gdkx.h>

namespace tessary::platform::desktop {

bool X11WorkArea(GdkMonitor* monitor, GdkRectangle* area) {
  if (!GDK_IS_X11_MONITOR(monitor)) return false;
  gdk_x11_monitor_get_workarea(monitor, area);
  return true;
}

bool X11MoveResize(GdkSurface* surface, int x, int y, int width, int height) {
  if (!GDK_IS_X11_SURFACE(surface)) return false;
  Display* display = gdk_x11_display_get_xdisplay(gdk_surface_get_display(surface));
  XMoveResizeWindow(display, gdk_x11_surface_get_xid(surface), x, y, static_cast<unsigned>(width),
                    static_cast<unsigned>(height));
  // Xlib buffers requests; flushing sends the move to the server now rather than at the next event
  // processing.
  XFlush(display);
  return true;
}

bool X11FrameExtents(GdkSurface* surface, int extents[4]) {
  if (!GDK_IS_X11_SURFACE(surface)) return false;
  Display* display = gdk_x11_display_get_xdisplay(gdk_surface_get_display(surface));
  // With only_if_exists set, None means no client has created the atom yet, so no window manager
  // can have set the property.
  Atom property = XInternAtom(display, "_NET_FRAME_EXTENTS", True);
  if (property == None) return false;
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  // Asks for four 32-bit items from offset 0 and leaves the property in place.
  int status = XGetWindowProperty(display, gdk_x11_surface_get_xid(surface), property, 0, 4, False,
                                  XA_CARDINAL, &type, &format, &count, &after, &data);
  bool found = status == Success && type == XA_CARDINAL && format == 32 && count == 4 && data;
  if (found) {
    // Format 32 comes as longs, whatever their size.
    const auto* values = reinterpret_cast<const long*>(data);
    for (int i = 0; i < 4; ++i) extents[i] = int(values[i]);
  }
  // Data can be returned even when the type, format or count did not match, so it is freed
  // whatever the outcome.
  if (data) XFree(data);
  return found;
}

}  // namespace tessary::platform::desktop
