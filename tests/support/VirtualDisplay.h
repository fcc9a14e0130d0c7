#pragma once

namespace velvane::test
{
// Makes the current X display (usually a bare virtual one, with no window manager)
// ready for the framework's top-level windows: the framework looks up the window
// manager's protocol atoms without creating them, and a server on which no window
// manager ever ran doesn't have them yet, so opening a window there fails. Interning
// them once fixes that. Linking VirtualDisplay.cpp runs this before main; does
// nothing without a display; safe to call repeatedly.
void prepareVirtualDisplay();
} // namespace velvane::test
