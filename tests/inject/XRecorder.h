// A small X client that records the input a user's application would receive: an
// override-redirect window covering the screen, with the keyboard focus, selecting pointer
// motion, buttons and keys (core events). Used by the X11 tests and the benchmark.
#pragma once
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tiralo::testing {

struct XInputEvent {
  int type = 0;  // MotionNotify, ButtonPress, ButtonRelease, KeyPress, KeyRelease
  int x = 0, y = 0;
  unsigned state = 0;        // modifier and button mask before the event
  unsigned button = 0;       // buttons
  KeySym keysym = NoSymbol;  // keys, as looked up with the event's state
  unsigned keycode = 0;      // keys
  Time time = 0;
  std::chrono::steady_clock::time_point seenAt;
};

class XRecorder {
 public:
  XRecorder() {
    dpy_ = XOpenDisplay(nullptr);
    if (!dpy_) return;
    const int screen = DefaultScreen(dpy_);
    XSetWindowAttributes attrs{};
    attrs.override_redirect = True;
    attrs.event_mask =
        PointerMotionMask | ButtonPressMask | ButtonReleaseMask | KeyPressMask | KeyReleaseMask;
    win_ = XCreateWindow(dpy_, RootWindow(dpy_, screen), 0, 0, DisplayWidth(dpy_, screen),
                         DisplayHeight(dpy_, screen), 0, CopyFromParent, InputOutput,
                         CopyFromParent, CWOverrideRedirect | CWEventMask, &attrs);
    XMapRaised(dpy_, win_);
    XSync(dpy_, False);
    XSetInputFocus(dpy_, win_, RevertToPointerRoot, CurrentTime);
    XSync(dpy_, False);
  }
  ~XRecorder() {
    if (dpy_) XCloseDisplay(dpy_);
  }
  XRecorder(const XRecorder&) = delete;
  XRecorder& operator=(const XRecorder&) = delete;

  bool ok() const { return dpy_ != nullptr; }
  Display* display() const { return dpy_; }

  // Reads events until done(events so far) holds or the timeout passes; returns them all.
  std::vector<XInputEvent> collect(const std::function<bool(const std::vector<XInputEvent>&)>& done,
                                   std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::vector<XInputEvent> got;
    while (!done(got)) {
      if (!XPending(dpy_)) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{ConnectionNumber(dpy_), POLLIN, 0};
        poll(&p, 1, static_cast<int>(left.count()));
        continue;
      }
      if (auto e = next()) got.push_back(*e);
    }
    return got;
  }
  // Every event that arrives until a quiet period passes without one (at most 3 s, as a
  // key left down repeats for ever).
  std::vector<XInputEvent> drain(std::chrono::milliseconds quiet = std::chrono::milliseconds(200)) {
    std::vector<XInputEvent> got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (std::chrono::steady_clock::now() < deadline) {
      auto more = collect([](const auto& v) { return !v.empty(); }, quiet);
      if (more.empty()) return got;
      got.insert(got.end(), more.begin(), more.end());
    }
    return got;
  }
  // The next input event if one is queued (other events are skipped).
  std::optional<XInputEvent> next() {
    XEvent ev;
    XNextEvent(dpy_, &ev);
    XInputEvent out;
    out.type = ev.type;
    out.seenAt = std::chrono::steady_clock::now();
    switch (ev.type) {
      case MotionNotify:
        out.x = ev.xmotion.x_root, out.y = ev.xmotion.y_root, out.state = ev.xmotion.state;
        out.time = ev.xmotion.time;
        return out;
      case ButtonPress:
      case ButtonRelease:
        out.x = ev.xbutton.x_root, out.y = ev.xbutton.y_root, out.state = ev.xbutton.state;
        out.button = ev.xbutton.button, out.time = ev.xbutton.time;
        return out;
      case KeyPress:
      case KeyRelease: {
        char buf[16];
        XLookupString(&ev.xkey, buf, sizeof buf, &out.keysym, nullptr);
        out.state = ev.xkey.state, out.time = ev.xkey.time, out.keycode = ev.xkey.keycode;
        return out;
      }
    }
    return std::nullopt;
  }

  // Buttons held on the server's pointer (Button1Mask..Button5Mask) and whether any key of
  // the core keyboard is down.
  unsigned pointerButtons() {
    Window root, child;
    int rx, ry, wx, wy;
    unsigned mask = 0;
    XQueryPointer(dpy_, DefaultRootWindow(dpy_), &root, &child, &rx, &ry, &wx, &wy, &mask);
    return mask & (Button1Mask | Button2Mask | Button3Mask | Button4Mask | Button5Mask);
  }
  std::pair<int, int> pointer() {
    Window root, child;
    int rx = 0, ry = 0, wx, wy;
    unsigned mask;
    XQueryPointer(dpy_, DefaultRootWindow(dpy_), &root, &child, &rx, &ry, &wx, &wy, &mask);
    return {rx, ry};
  }
  std::vector<int> keysDown() {
    char keys[32];
    XQueryKeymap(dpy_, keys);
    std::vector<int> down;
    for (int i = 0; i < 256; ++i)
      if (keys[i / 8] & (1 << (i % 8))) down.push_back(i);
    return down;
  }
  // Modifiers locked on the keyboard (e.g. LockMask for Caps Lock).
  unsigned lockedModifiers() {
    XkbStateRec st{};
    XkbGetState(dpy_, XkbUseCoreKbd, &st);
    return st.locked_mods;
  }

 private:
  Display* dpy_ = nullptr;
  Window win_ = 0;
};

}  // namespace tiralo::testing
