// The main thread's event loop and its top-level windows: work posted from other threads,
// repeating timers, file-descriptor watches and editor windows whose native handle a plug-in
// view embeds into. Everything except post() is called on the loop's own thread, and every
// callback runs there.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace tiralo::ui {

class WindowDelegate {
 public:
  virtual ~WindowDelegate() = default;
  // The window is about to close, whoever closes it: close(), the user, or the window system
  // going away. The delegate drops the Window object here; it must not be touched afterwards.
  virtual void windowWillClose() = 0;
};

struct WindowOptions {
  int width = 480;
  int height = 320;
  bool resizable = false;
  std::string title;
};

class Window {
 public:
  virtual ~Window() = default;
  // The parent handle for an embedded view (X11: the window ID).
  virtual uintptr_t nativeHandle() const = 0;
  virtual void setTitle(const std::string& title) = 0;
  virtual void setContentSize(int width, int height) = 0;
  virtual void centre() = 0;
  // De-iconifies, shows, raises and focuses the window; returns once it is on screen.
  virtual void bringForward() = 0;
  // Runs the delegate's windowWillClose; the window is gone afterwards.
  virtual void close() = 0;
};

class EventLoop {
 public:
  using Callback = std::function<void()>;
  virtual ~EventLoop() = default;

  // Any thread: runs work on the loop's thread, in the order posted.
  virtual void post(Callback work) = 0;
  // A repeating timer; the ID for removeTimer (never 0).
  virtual uint64_t addTimer(uint32_t intervalMs, Callback tick) = 0;
  virtual void removeTimer(uint64_t id) = 0;
  // Calls ready(fd) whenever fd is readable (or hung up). A descriptor closed while watched
  // stops being watched.
  virtual uint64_t watchFd(int fd, std::function<void(int)> ready) = 0;
  virtual void unwatchFd(uint64_t id) = 0;
  // A hidden top-level window with that content size and title; null when there is no
  // window system (no display configured, or it cannot be reached).
  virtual std::unique_ptr<Window> createWindow(const WindowOptions& options,
                                               WindowDelegate* delegate) = 0;
  // Runs for the rest of the process.
  [[noreturn]] virtual void run() = 0;
};

// The platform's loop (X11 on Linux).
std::unique_ptr<EventLoop> createEventLoop();

}  // namespace tiralo::ui
