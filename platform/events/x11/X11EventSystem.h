// The event system on X11 through the XTEST extension.
//
// - Permission: a process may post input when the X server answers and offers XTEST; the
//   connection is (re)opened on each permission query while there is none, so a server
//   that appears later, or comes back, is picked up, and one that dies reads as "no".
// - Pointer: motion to absolute root coordinates, rounded and clamped to the protocol's
//   16-bit range (NaN counts as 0). Buttons of kind left/center/right are X buttons 1/2/3.
// - Scroll: pixel wheel values become wheel clicks, kPixelsPerWheelClick pixels each
//   (buttons 4/5 vertical, 6/7 horizontal); the remainder is carried to the next scroll.
// - Keys: the host's virtual key codes are mapped to the server's keycodes through the XKB
//   key names of the same physical positions (AC01, AE01, LFSH, ...). A key the server's
//   keyboard lacks is refused (not posted). Modifier flags become the modifier keys' state:
//   before a key or button event, a flag with none of its keys down presses its left key,
//   and a cleared flag lets go of its keys; CapsLock's lock follows its flag (no toggling).
// - On connecting, keys and buttons still held by the server's XTEST devices (left by a
//   poster that died without letting go, e.g. an earlier helper killed with SIGKILL) are
//   released.
// - sync() waits for the server (XSync), so a command's events are in before the next.
// - A lost connection does not end the process (Xlib's default would exit with status 1):
//   posting then fails and the permission reads false until a server answers again.
#pragma once
#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "platform/events/EventSystem.h"

typedef struct _XDisplay Display;

namespace tiralo::events::x11 {

class X11EventSystem : public EventSystem {
 public:
  // One wheel click scrolls this many pixels (Chromium's amount per click on Linux).
  static constexpr int kPixelsPerWheelClick = 53;
  // Clicks posted per wheel and scroll at most; a larger scroll drops the rest.
  static constexpr int kMaxWheelClicks = 100;

  X11EventSystem() = default;
  ~X11EventSystem() override;
  X11EventSystem(const X11EventSystem&) = delete;
  X11EventSystem& operator=(const X11EventSystem&) = delete;

  bool isTrusted() override;
  double now() override;
  bool pointerMove(Point p, std::optional<ButtonKind> dragged, int64_t dragNumber,
                   uint64_t flags) override;
  bool mouseButton(ButtonKind kind, int64_t number, bool down, int64_t clickState, Point p,
                   uint64_t flags) override;
  bool scrollPixels(int32_t wheel1, int32_t wheel2, uint64_t flags) override;
  bool key(uint16_t keyCode, bool down, uint64_t flags) override;
  std::optional<Point> pointerPosition() override;
  void sync() override;

  // The server keycode for a host virtual key code, 0 when the keyboard lacks the key.
  unsigned keycodeFor(uint16_t keyCode) const;
  // Clamps and rounds a coordinate to the X protocol's range.
  static int toCoordinate(double v);

 private:
  bool connected() const { return dpy_ != nullptr && !dead_; }
  bool connect();
  void loadKeymap();
  void releaseLeftovers();
  void fakeKey(unsigned keycode, bool down);
  void applyModifierFlags(uint64_t flags);
  void applyCapsLock(uint64_t flags);
  bool moveTo(Point p);
  void wheel(int64_t& carry, int32_t pixels, unsigned positiveButton, unsigned negativeButton);
  static void onConnectionLost(Display* dpy, void* self);

  Display* dpy_ = nullptr;
  bool dead_ = false;
  std::map<uint16_t, unsigned> keycodes_;  // host virtual key code -> server keycode
  std::set<unsigned> down_;                // server keycodes this process holds down
  int64_t carry1_ = 0;
  int64_t carry2_ = 0;
};

}  // namespace tiralo::events::x11
