// A small X client for the capture tests and benchmark: one top-level window with a chosen
// geometry, colour, class and _NET_WM_PID (or none), optionally alternating between two colours.
// Prints "mapped <window id>" once the window is on screen; ends when standard input closes.
//   x-test-window --geometry 200x100+10+20 --color ff0000 [--color2 0000ff --every-ms 33]
//                 [--class Name] [--pid N] [--override] [--warp X,Y] [--managed]
// --managed leaves WM_STATE to a running window manager (else the window sets it itself, as a
// manager would, so that it counts as a client window).
// --root-pixmap instead paints the desktop: a screen-sized pixmap of the colour as the root's
// background, published as _XROOTPMAP_ID the way wallpaper setters do.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  int w = 100, h = 100, x = 0, y = 0;
  unsigned long color = 0xff0000, color2 = 0;
  long everyMs = 0, pid = -1;
  bool override = false, rootPixmap = false, managed = false;
  int warpX = -1, warpY = -1;
  std::string cls = "XTestWindow";
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--override" || a == "--root-pixmap" || a == "--managed") {
      (a == "--override" ? override : a == "--managed" ? managed : rootPixmap) = true;
      continue;
    }
    if (i + 1 >= argc) break;
    const char* v = argv[++i];
    if (a == "--geometry")
      std::sscanf(v, "%dx%d+%d+%d", &w, &h, &x, &y);
    else if (a == "--color")
      color = std::strtoul(v, nullptr, 16);
    else if (a == "--color2")
      color2 = std::strtoul(v, nullptr, 16);
    else if (a == "--every-ms")
      everyMs = std::atol(v);
    else if (a == "--class")
      cls = v;
    else if (a == "--pid")
      pid = std::atol(v);
    else if (a == "--warp")
      std::sscanf(v, "%d,%d", &warpX, &warpY);
  }
  Display* d = XOpenDisplay(nullptr);
  if (!d) return 2;
  if (rootPixmap) {
    const Window root = DefaultRootWindow(d);
    const int scr = DefaultScreen(d);
    const Pixmap pm =
        XCreatePixmap(d, root, DisplayWidth(d, scr), DisplayHeight(d, scr), DefaultDepth(d, scr));
    const GC gc = XCreateGC(d, pm, 0, nullptr);
    XSetForeground(d, gc, color);
    XFillRectangle(d, pm, gc, 0, 0, DisplayWidth(d, scr), DisplayHeight(d, scr));
    XSetWindowBackgroundPixmap(d, root, pm);
    XClearWindow(d, root);
    const long id = static_cast<long>(pm);
    XChangeProperty(d, root, XInternAtom(d, "_XROOTPMAP_ID", False), XA_PIXMAP, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&id), 1);
    XFreeGC(d, gc);
    XSync(d, False);
    std::printf("mapped %lu\n", pm);
    std::fflush(stdout);
    char buf[64];
    while (read(0, buf, sizeof buf) > 0) {
    }
    XDeleteProperty(d, root, XInternAtom(d, "_XROOTPMAP_ID", False));
    XSetWindowBackground(d, root, 0);
    XClearWindow(d, root);
    XCloseDisplay(d);
    return 0;
  }
  XSetWindowAttributes attrs;
  attrs.background_pixel = color;
  attrs.override_redirect = override;
  attrs.event_mask = ExposureMask | StructureNotifyMask;
  const Window win =
      XCreateWindow(d, DefaultRootWindow(d), x, y, w, h, 0, CopyFromParent, InputOutput,
                    CopyFromParent, CWBackPixel | CWOverrideRedirect | CWEventMask, &attrs);
  XClassHint hint{const_cast<char*>("x-test-window"), const_cast<char*>(cls.c_str())};
  XSetClassHint(d, win, &hint);
  // WM_STATE as a window manager would set it, so the window counts as a client window.
  if (!managed) {
    const Atom wmState = XInternAtom(d, "WM_STATE", False);
    long state[2] = {1, 0};
    XChangeProperty(d, win, wmState, wmState, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(state), 2);
  }
  // The position is the user's choice: a window manager places the window there.
  XSizeHints hints{};
  hints.flags = USPosition | USSize;
  hints.x = x;
  hints.y = y;
  hints.width = w;
  hints.height = h;
  XSetWMNormalHints(d, win, &hints);
  if (pid >= 0) {
    const long p = pid;
    XChangeProperty(d, win, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&p), 1);
  }
  XMapRaised(d, win);
  if (warpX >= 0) XWarpPointer(d, None, DefaultRootWindow(d), 0, 0, 0, 0, warpX, warpY);
  for (;;) {
    XEvent ev;
    XNextEvent(d, &ev);
    if (ev.type == MapNotify) break;
  }
  XClearWindow(d, win);
  XSync(d, False);
  std::printf("mapped %lu\n", win);
  std::fflush(stdout);
  bool second = false;
  auto next = std::chrono::steady_clock::now();
  pollfd fds[2] = {{0, POLLIN, 0}, {ConnectionNumber(d), POLLIN, 0}};
  for (;;) {
    int timeout = -1;
    if (everyMs > 0) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= next) {
        second = !second;
        XSetWindowBackground(d, win, second ? color2 : color);
        XClearWindow(d, win);
        XFlush(d);
        next += std::chrono::milliseconds(everyMs);
      }
      timeout = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count());
      if (timeout < 0) timeout = 0;
    }
    if (poll(fds, 2, timeout) < 0) continue;
    if (fds[0].revents) {
      char buf[64];
      if (read(0, buf, sizeof buf) <= 0) break;
    }
    if (fds[1].revents & (POLLHUP | POLLERR)) break;
    while (XPending(d)) {
      XEvent ev;
      XNextEvent(d, &ev);
    }
  }
  XCloseDisplay(d);
  return 0;
}
