#pragma once
// Pointer input as a person gives it, through the X server's test extension.
#include <functional>

namespace vorn::testing {

// Presses the left button at (x0, y0), moves in small steps to (x1, y1) and releases it,
// turning the event loop between steps.
void fake_pointer_drag(int x0, int y0, int x1, int y1, const std::function<void()>& pump);

// A click of the left button at (x, y) of the screen.
void fake_click(int x, int y, const std::function<void()>& pump);

// A press and release of the Escape key.
void fake_escape(const std::function<void()>& pump);

}  // namespace vorn::testing
