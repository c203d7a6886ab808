// The pointer as the X server sees a user move it (XTest), for tests that drag between windows.
// Apart from the tests so that X11's macros stay out of them.
#pragma once

namespace sc_test {

// Moves the pointer to (x, y) on the root window.
void fake_pointer_to(int x, int y);
// Presses or releases the first button where the pointer is.
void fake_button(bool down);

}  // namespace sc_test
