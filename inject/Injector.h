// Turns validated commands into input events on the platform and keeps what they hold: the
// pressed buttons and keys, the modifier flags they imply, the pointer position and the
// click-count sequence, so that drags carry their button, double and triple clicks count,
// and releaseAll() can let go of everything at once.
#pragma once
#include <cstdint>
#include <set>
#include <string_view>

#include "platform/events/EventSystem.h"

namespace tiralo::inject {

using events::Point;

class Injector {
 public:
  // Presses closer than these (each axis, and in time) continue the click sequence.
  static constexpr double kClickDistance = 5.0;
  static constexpr double kClickInterval = 0.5;
  // The permission is asked again when the last answer is this old.
  static constexpr double kTrustMaxAge = 2.0;

  explicit Injector(events::EventSystem& system) : system_(system) {}

  // Asks the platform for the permission now and remembers when.
  bool queryTrust();
  // The gate in front of input commands: re-asks when the last answer is 2 seconds old or
  // more (or from the future, after the clock went back), else uses the cached answer.
  bool trustGate();

  void move(Point p);
  void button(int64_t number, bool down, Point p);
  // Moves to p (a drag when a button is held), then scrolls by the pixel deltas.
  void scroll(Point p, double dx, double dy);
  // False when the code name is not in the key table; nothing happens then.
  bool key(std::string_view code, bool down);
  void releaseAll();
  // The events of the command just run reach the system before the next one.
  void sync() { system_.sync(); }

  // A scroll delta in pixels to a wheel value: negated, truncated toward zero, saturated
  // to the signed 32-bit range; NaN gives 0.
  static int32_t wheelValue(double delta);
  static events::ButtonKind buttonKind(int64_t number);

  std::set<int64_t> heldButtons;
  std::set<uint16_t> heldKeys;
  uint64_t flags = 0;
  Point lastPoint{0, 0};
  int64_t lastClickButton = -1;
  double lastClickAt = 0;
  Point lastClickPoint{-1, -1};
  int64_t clickState = 1;
  bool trusted = false;
  double trustCheckedAt = 0;

 private:
  events::EventSystem& system_;
};

}  // namespace tiralo::inject
