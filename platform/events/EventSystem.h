// Event services: what tiralo-input-inject needs of the platform's input system. The
// injection logic calls only this interface; backends (sim/, x11/) translate it.
//
// Contract, common to every backend:
// - Called from one thread at a time (the command thread, or the termination handling that
//   never runs while a command does).
// - Coordinates are global display coordinates (origin at the top-left of the main display,
//   y downwards) as doubles; each backend turns them into its own range without undefined
//   conversions (values outside it are clamped, NaN counts as 0).
// - A posting call returns false when the event could not be made or posted; the caller's
//   bookkeeping stands either way. Posting never throws.
// - sync() returns once every event posted so far has reached the system, so that the next
//   command's events come after them.
#pragma once
#include <cstdint>
#include <optional>

namespace tiralo::events {

struct Point {
  double x = 0;
  double y = 0;
  bool operator==(const Point&) const = default;
};

// The three kinds of mouse button events the platform knows.
enum class ButtonKind { Left, Center, Right };

// Modifier flags carried by events (the values the host's key table uses).
namespace flag {
constexpr uint64_t kAlphaShift = 0x10000;
constexpr uint64_t kShift = 0x20000;
constexpr uint64_t kControl = 0x40000;
constexpr uint64_t kAlternate = 0x80000;
constexpr uint64_t kCommand = 0x100000;
constexpr uint64_t kSecondaryFn = 0x800000;
}  // namespace flag

class EventSystem {
 public:
  virtual ~EventSystem() = default;

  // Whether this process may post input events now (asks the system each time).
  virtual bool isTrusted() = 0;
  // Wall-clock time, seconds since 1970.
  virtual double now() = 0;

  // Pointer motion to p; with a held button (dragged) it is a drag of that button.
  virtual bool pointerMove(Point p, std::optional<ButtonKind> dragged, int64_t dragNumber,
                           uint64_t flags) = 0;
  // A press (down) or release of a button of the given kind at p. number is the button
  // number the command carried, clickState the click count (1 to 3).
  virtual bool mouseButton(ButtonKind kind, int64_t number, bool down, int64_t clickState, Point p,
                           uint64_t flags) = 0;
  // A scroll in pixels on two wheels: wheel1 vertical, wheel2 horizontal; positive values
  // scroll up (content moves down) and left.
  virtual bool scrollPixels(int32_t wheel1, int32_t wheel2, uint64_t flags) = 0;
  // A key down or up of a virtual key code of the host's key table.
  virtual bool key(uint16_t keyCode, bool down, uint64_t flags) = 0;

  // Where the pointer is now, if the system can tell.
  virtual std::optional<Point> pointerPosition() = 0;
  // Blocks until the events posted so far are in the system.
  virtual void sync() = 0;
};

}  // namespace tiralo::events
