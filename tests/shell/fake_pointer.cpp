/*
 * Sends XTest input over GDK's own X connection, so GDK must already have an X11 display open.
 */
#include "fake_pointer.hpp"

#include <gdk/gdkx.h>

#include <X11/extensions/XTest.h>

namespace sc_test {

namespace {
Display* x_display() { return gdk_x11_display_get_xdisplay(gdk_display_get_default()); }
}  // namespace

void fake_pointer_to(int x, int y) {
  // Screen -1 means the one the pointer is on.
  XTestFakeMotionEvent(x_display(), -1, x, y, CurrentTime);
  XFlush(x_display());
}

void fake_button(bool down) {
  XTestFakeButtonEvent(x_display(), 1, down ? True : False, CurrentTime);
  // Unflushed, the request could wait in Xlib's buffer.
  XFlush(x_display());
}

}  // namespace sc_test
