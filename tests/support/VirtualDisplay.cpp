#include "VirtualDisplay.h"

#include <X11/Xlib.h>

#include <cstdlib>
#include <mutex>

namespace velvane::test
{
namespace
{
// Xlib's default error handler ends the process. Hosts install their own that log and
// go on (an X error about a window that an embedded plug-in view still named while
// the host's window closed is harmless), and so does this test process.
int ignoreXError(Display*, XErrorEvent*)
{
    return 0;
}
} // namespace

void prepareVirtualDisplay()
{
    static std::once_flag once;
    std::call_once(once, [] {
        if (std::getenv("DISPLAY") == nullptr)
            return;
        XSetErrorHandler(ignoreXError);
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

bool sendButtonEvent(void* nativeWindow, int x, int y, bool release)
{
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr || nativeWindow == nullptr)
    {
        if (display != nullptr)
            XCloseDisplay(display);
        return false;
    }
    auto window = reinterpret_cast<Window>(nativeWindow);
    for (;;)
    {
        Window child = 0;
        int cx = 0, cy = 0;
        if (!XTranslateCoordinates(display, window, window, x, y, &cx, &cy, &child) || child == 0)
            break;
        Window unused = 0;
        XTranslateCoordinates(display, window, child, x, y, &cx, &cy, &unused);
        window = child;
        x = cx;
        y = cy;
    }
    XEvent event {};
    event.xbutton.type = release ? ButtonRelease : ButtonPress;
    event.xbutton.display = display;
    event.xbutton.window = window;
    event.xbutton.root = DefaultRootWindow(display);
    event.xbutton.x = x;
    event.xbutton.y = y;
    event.xbutton.same_screen = True;
    event.xbutton.button = Button1;
    event.xbutton.state = release ? Button1Mask : 0;
    event.xbutton.time = CurrentTime;
    XSendEvent(display, window, True, release ? ButtonReleaseMask : ButtonPressMask, &event);
    XFlush(display);
    XCloseDisplay(display);
    return true;
}
} // namespace velvane::test

namespace
{
// The framework reads the atoms once, when its windowing starts (at the latest when
// the first window opens, possibly before any test runs), so this runs before main.
[[maybe_unused]] const bool preparedBeforeMain = (velvane::test::prepareVirtualDisplay(), true);
} // namespace
