#include "VirtualDisplay.h"

#include <X11/Xlib.h>

#include <cstdlib>
#include <mutex>

namespace velvane::test
{
void prepareVirtualDisplay()
{
    static std::once_flag once;
    std::call_once(once, [] {
        if (std::getenv("DISPLAY") == nullptr)
            return;
        Display* display = XOpenDisplay(nullptr);
        if (display == nullptr)
            return;
        const char* const names[] = { "WM_PROTOCOLS",         "WM_TAKE_FOCUS",        "WM_DELETE_WINDOW",
                                      "_NET_WM_PING",         "WM_CHANGE_STATE",      "WM_STATE",
                                      "_NET_WM_WINDOW_TYPE",  "_NET_WM_STATE",        "_NET_WM_STATE_HIDDEN",
                                      "_NET_WM_WINDOW_TYPE_NORMAL", "_NET_WM_WINDOW_TYPE_COMBO" };
        for (const char* name : names)
            XInternAtom(display, name, False);
        // The connection stays open for the life of the process: a virtual server with no
        // client left resets itself and forgets the atoms.
        XSync(display, False);
    });
}
} // namespace velvane::test

namespace
{
// The framework reads the atoms once, when its windowing starts (at the latest when
// the first window opens, possibly before any test runs), so this runs before main.
[[maybe_unused]] const bool preparedBeforeMain = (velvane::test::prepareVirtualDisplay(), true);
} // namespace
