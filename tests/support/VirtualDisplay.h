#pragma once

namespace velvane::test
{
// Makes the current X display (usually a bare virtual one, with no window manager)
// ready for the framework's top-level windows: the framework looks up the window
// manager's protocol atoms without creating them, and a server on which no window
// manager ever ran doesn't have them yet, so opening a window there fails. Interning
// them once fixes that. Also installs an X error handler that goes on after an error,
// as hosts do (Xlib's default one ends the process). Linking VirtualDisplay.cpp runs
// this before main; does nothing without a display; safe to call repeatedly.
void prepareVirtualDisplay();
} // namespace velvane::test

namespace velvane::test
{
// Sends a left-button press (release = false) or release (release = true) at (x, y) of
// the native window `window` to the innermost window there, as the X server would
// deliver a real click (a plug-in's own window inside a host's, for example). Returns
// false when there is no display.
bool sendButtonEvent(void* window, int x, int y, bool release);
} // namespace velvane::test
