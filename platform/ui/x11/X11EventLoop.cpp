// The event loop on Linux: poll() over an eventfd for posted work, the X connection (opened
// when the first window is made) and the watched descriptors, with timers as the poll timeout.
// An X server that goes away closes every window through its delegate; the loop goes on.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include "platform/ui/EventLoop.h"

namespace tiralo::ui {
namespace {

using Clock = std::chrono::steady_clock;

class X11Loop;

// Set by Xlib's I/O error path: the connection is gone and must not be used again.
bool gDisplayLost = false;

// Installed as the X error handler: protocol errors are swallowed instead of going to Xlib's
// default handler, which exits.
int ignoreXError(Display*, XErrorEvent*) { return 0; }
// After this returns, Xlib calls the exit handler set with XSetIOErrorExitHandler; markDisplayLost
// only records the loss, so the loop can drop the display and carry on.
int quietIoError(Display*) { return 0; }
void markDisplayLost(Display*, void*) { gDisplayLost = true; }

class X11Window : public Window {
 public:
  X11Window(X11Loop& loop, ::Window id, WindowDelegate* delegate, bool resizable)
      : loop_(loop), id_(id), delegate_(delegate), resizable_(resizable) {}
  ~X11Window() override;
  uintptr_t nativeHandle() const override { return uintptr_t(id_); }
  void setTitle(const std::string& title) override;
  void setContentSize(int width, int height) override;
  void centre() override;
  void bringForward() override;
  // The delegate is expected to destroy this object, and the destructor then unregisters it and
  // destroys the X window.
  void close() override { delegate_->windowWillClose(); }
  ::Window id() const { return id_; }

 private:
  X11Loop& loop_;
  ::Window id_;
  WindowDelegate* delegate_;
  bool resizable_;
  // The last accepted content size, used by centre; 0 until setContentSize succeeds.
  int width_ = 0, height_ = 0;
};

class X11Loop : public EventLoop {
 public:
  // Non-blocking eventfd: post adds to its counter, which makes it readable and wakes poll;
  // runPosted reads it to reset the counter.
  X11Loop() : wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

  void post(Callback work) override {
    {
      std::lock_guard<std::mutex> hold(postedLock_);
      posted_.push_back(std::move(work));
    }
    const uint64_t one = 1;
    // The result is ignored; any nonzero counter already keeps the descriptor readable.
    [[maybe_unused]] ssize_t n = write(wake_, &one, sizeof one);
  }

  uint64_t addTimer(uint32_t intervalMs, Callback tick) override {
    // Timers and watches share one counter, so IDs start at 1 and are never reused between the
    // two.
    const uint64_t id = ++lastId_;
    // An interval of 0 is treated as 1 ms, so the timer does not fire on every pass of the loop.
    const auto interval = std::chrono::milliseconds(intervalMs ? intervalMs : 1);
    timers_[id] = Timer{interval, Clock::now() + interval, std::move(tick)};
    return id;
  }
  void removeTimer(uint64_t id) override { timers_.erase(id); }

  uint64_t watchFd(int fd, std::function<void(int)> ready) override {
    const uint64_t id = ++lastId_;
    watches_[id] = Watch{fd, std::move(ready)};
    return id;
  }
  void unwatchFd(uint64_t id) override { watches_.erase(id); }

  std::unique_ptr<Window> createWindow(const WindowOptions& options,
                                       WindowDelegate* delegate) override {
    // The first window opens the connection; after a lost server this opens a new one.
    if (!openDisplay()) return nullptr;
    const int screen = DefaultScreen(display_);
    XSetWindowAttributes attrs{};
    attrs.background_pixel = BlackPixel(display_, screen);
    // ClientMessage events need no mask; registering WM_DELETE_WINDOW below lets the window
    // manager ask for a close, which handleX turns into close().
    attrs.event_mask = StructureNotifyMask;
    const ::Window id =
        XCreateWindow(display_, RootWindow(display_, screen), 0, 0, unsigned(options.width),
                      unsigned(options.height), 0, CopyFromParent, InputOutput, CopyFromParent,
                      CWBackPixel | CWEventMask, &attrs);
    XSetWMProtocols(display_, id, &wmDelete_, 1);
    auto window = std::make_unique<X11Window>(*this, id, delegate, options.resizable);
    // Sets size hints and records the size for centre; the window is never mapped here and stays
    // hidden until bringForward.
    window->setContentSize(options.width, options.height);
    window->setTitle(options.title);
    // Registration lets handleX route close requests to this window and lets dropDisplay close it.
    windows_[id] = window.get();
    XFlush(display_);
    return window;
  }

  [[noreturn]] void run() override {
    std::vector<pollfd> fds;
    std::vector<uint64_t> watchIds;
    for (;;) {
      fds.clear();
      watchIds.clear();
      // Layout is [0] the eventfd, [1] the X socket when connected, then one entry per watch in
      // watchIds order; base below depends on it.
      fds.push_back({wake_, POLLIN, 0});
      const bool x = display_ && !gDisplayLost;
      if (x) fds.push_back({ConnectionNumber(display_), POLLIN, 0});
      for (auto& [id, w] : watches_) {
        fds.push_back({w.fd, POLLIN, 0});
        watchIds.push_back(id);
      }
      int timeout = -1;
      // Xlib may already hold buffered events that poll would not see on the socket, so they are
      // handled without waiting.
      if (x && XPending(display_) > 0) timeout = 0;
      const auto now = Clock::now();
      for (auto& [id, t] : timers_) {
        // Rounded up so the loop does not wake just before a timer is due, e.g. 0.4 ms left waits
        // 1 ms, not 0; an overdue timer waits 0.
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(t.next - now).count();
        const int wait = ms < 0 ? 0 : int(ms);
        if (timeout < 0 || wait < timeout) timeout = wait;
      }
      // The connection was lost during the previous pass: do not block, so dropDisplay runs right
      // away.
      if (gDisplayLost && display_) {
        timeout = 0;
      }
      const int n = poll(fds.data(), fds.size(), timeout);
      // An interrupted poll goes on to the handlers and timers; any other error restarts the pass.
      if (n < 0 && errno != EINTR) continue;
      // Checked before and after handleX, since reading events can itself hit the I/O error path.
      if (gDisplayLost && display_) dropDisplay();
      if (fds[0].revents) runPosted();
      // x was decided before the poll; display_ is checked again because dropDisplay may have
      // cleared it.
      if (x && display_) handleX();
      if (gDisplayLost && display_) dropDisplay();
      const size_t base = x ? 2 : 1;
      for (size_t i = 0; i < watchIds.size(); ++i) {
        if (!fds[base + i].revents) continue;
        auto it = watches_.find(watchIds[i]);  // may have gone in an earlier callback
        if (it != watches_.end() && (fds[base + i].revents & POLLNVAL)) {
          watches_.erase(it);  // closed without being unwatched: would wake the loop forever
        } else if (it != watches_.end()) {
          // A copy, so a callback that unwatches its own descriptor does not destroy the function
          // while it runs.
          auto ready = it->second.ready;
          ready(it->second.fd);
        }
      }
      runTimers();
    }
  }

  // Null after a loss, so windows never issue requests on the dead connection.
  Display* display() const { return gDisplayLost ? nullptr : display_; }
  void forget(::Window id) { windows_.erase(id); }

 private:
  struct Timer {
    std::chrono::milliseconds interval;
    Clock::time_point next;
    Callback tick;
  };
  struct Watch {
    int fd;
    std::function<void(int)> ready;
  };

  bool openDisplay() {
    if (display_ && !gDisplayLost) return true;
    // The old connection was lost: close its windows before opening a new one.
    if (display_) dropDisplay();
    gDisplayLost = false;
    display_ = XOpenDisplay(nullptr);
    if (!display_) return false;
    // These handlers are process-wide and also cover other connections opened in the process.
    XSetErrorHandler(ignoreXError);
    XSetIOErrorHandler(quietIoError);
    XSetIOErrorExitHandler(display_, markDisplayLost, nullptr);
    wmDelete_ = XInternAtom(display_, "WM_DELETE_WINDOW", False);
    return true;
  }

  // The server went away: every window closes the usual way, without touching the dead
  // connection (it is leaked, not closed: closing would write to it).
  void dropDisplay() {
    // Set so that display() returns null inside the destructors the delegates run.
    gDisplayLost = true;
    while (!windows_.empty()) {
      // Erased before close, so the destructor's forget finds nothing; taking begin() each time
      // copes with windows removed during another's close.
      X11Window* w = windows_.begin()->second;
      windows_.erase(windows_.begin());
      w->close();
    }
    display_ = nullptr;
  }

  void handleX() {
    // Drains every queued event; XNextEvent can trigger the I/O error path, hence the check after
    // it.
    while (!gDisplayLost && XPending(display_) > 0) {
      XEvent ev;
      XNextEvent(display_, &ev);
      if (gDisplayLost) break;
      // Only WM_DELETE_WINDOW requests are acted on; every other event is dropped.
      if (ev.type == ClientMessage && Atom(ev.xclient.data.l[0]) == wmDelete_) {
        auto it = windows_.find(ev.xclient.window);
        if (it != windows_.end()) it->second->close();
      }
    }
  }

  void runPosted() {
    uint64_t count;
    // Reading resets the counter; its value is not needed because the queue holds the work.
    [[maybe_unused]] ssize_t n = read(wake_, &count, sizeof count);
    std::deque<Callback> work;
    {
      std::lock_guard<std::mutex> hold(postedLock_);
      // Swapping lets the callbacks run without the lock; work they post waits for the next pass,
      // which the eventfd write wakes.
      work.swap(posted_);
    }
    for (auto& w : work) w();
  }

  void runTimers() {
    const auto now = Clock::now();
    std::vector<uint64_t> due;
    for (auto& [id, t] : timers_)
      if (t.next <= now) due.push_back(id);
    for (uint64_t id : due) {
      auto it = timers_.find(id);  // a tick may remove another timer
      if (it == timers_.end()) continue;
      // The next tick counts from this pass's time, not the missed due time, so a late timer fires
      // once rather than catching up.
      it->second.next = now + it->second.interval;
      // A copy, so a tick that removes its own timer does not destroy the function while it runs.
      auto tick = it->second.tick;
      tick();
    }
  }

  int wake_;
  std::mutex postedLock_;
  std::deque<Callback> posted_;
  uint64_t lastId_ = 0;
  std::map<uint64_t, Timer> timers_;
  std::map<uint64_t, Watch> watches_;
  Display* display_ = nullptr;
  Atom wmDelete_ = None;
  // Non-owning; entries are removed by ~X11Window or by dropDisplay.
  std::map<::Window, X11Window*> windows_;
};

X11Window::~X11Window() {
  // Unregistered first, so no later event can reach a window being destroyed.
  loop_.forget(id_);
  // After a loss the X window is left alone, since the connection must not be used.
  if (Display* d = loop_.display()) {
    XDestroyWindow(d, id_);
    XFlush(d);
  }
}

void X11Window::setTitle(const std::string& title) {
  Display* d = loop_.display();
  if (!d) return;
  XStoreName(d, id_, title.c_str());
  // The title is stored both as WM_NAME and as UTF-8 _NET_WM_NAME, for window managers reading
  // either.
  const Atom netName = XInternAtom(d, "_NET_WM_NAME", False);
  const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  XChangeProperty(d, id_, netName, utf8, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(title.data()), int(title.size()));
  XFlush(d);
}

void X11Window::setContentSize(int width, int height) {
  Display* d = loop_.display();
  // Non-positive sizes are ignored and the previous size stays.
  if (!d || width <= 0 || height <= 0) return;
  width_ = width;
  height_ = height;
  XSizeHints* hints = XAllocSizeHints();
  hints->flags = PSize;
  hints->width = width;
  hints->height = height;
  // A fixed-size window gets minimum and maximum equal to its size.
  if (!resizable_) {
    hints->flags |= PMinSize | PMaxSize;
    hints->min_width = hints->max_width = width;
    hints->min_height = hints->max_height = height;
  }
  XSetWMNormalHints(d, id_, hints);
  XFree(hints);
  XResizeWindow(d, id_, unsigned(width), unsigned(height));
  XFlush(d);
}

void X11Window::centre() {
  Display* d = loop_.display();
  if (!d) return;
  const int screen = DefaultScreen(d);
  // Centred by the last content size; clamped to 0 when the window is larger than the screen.
  const int x = (DisplayWidth(d, screen) - width_) / 2;
  const int y = (DisplayHeight(d, screen) - height_) / 2;
  XMoveWindow(d, id_, x > 0 ? x : 0, y > 0 ? y : 0);
  XFlush(d);
}

void X11Window::bringForward() {
  Display* d = loop_.display();
  if (!d) return;
  XMapRaised(d, id_);
  // Ask a window manager to activate it (this also de-iconifies); without one, focus it.
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = id_;
  ev.xclient.message_type = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = 1;
  ev.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask,
             &ev);
  // Waits for the server so the map state read next reflects the map request.
  XSync(d, False);
  XWindowAttributes attrs{};
  // Focus is set only when viewable, because setting input focus on an unviewable window is a
  // protocol error.
  if (XGetWindowAttributes(d, id_, &attrs) && attrs.map_state == IsViewable)
    XSetInputFocus(d, id_, RevertToParent, CurrentTime);
  XSync(d, False);
}

}  // namespace

std::unique_ptr<EventLoop> createEventLoop() { return std::make_unique<X11Loop>(); }

}  // namespace tiralo::ui
