// The few X11 calls the window needs, kept apart so that Xlib's macros stay out of the rest.
#pragma once

#include <gtk/gtk.h>

namespace tessary::platform::desktop {

// The work area of an X11 monitor; false on other displays.
bool X11WorkArea(GdkMonitor* monitor, GdkRectangle* area);
// Moves an X11 window at the size given; false on other displays, where the compositor places
// windows.
bool X11MoveResize(GdkSurface* surface, int x, int y, int width, int height);
// The room the window manager's frame takes around an X11 window: left, right, top, bottom.
// False on other displays, or while no window manager has framed the window.
bool X11FrameExtents(GdkSurface* surface, int extents[4]);

}  // namespace tessary::platform::desktop
