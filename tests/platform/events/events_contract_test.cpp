#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <memory>

#include "inject/KeyMap.h"
#include "platform/events/sim/SimEventSystem.h"
#include "platform/events/x11/X11EventSystem.h"
#include "tests/support/XvfbSession.h"

namespace tiralo::events {
namespace {

using testing::XvfbSession;

struct SimBackend {
  SimBackend() { system.setTrusted(true); }
  bool ready() const { return true; }
  sim::SimEventSystem system;
};

struct X11Backend {
  bool ready() const { return xvfb.ok(); }
  XvfbSession xvfb;  // started first: the system connects on its first permission query
  x11::X11EventSystem system;
};

template <typename B>
class EventSystemContract : public ::testing::Test {
 protected:
  B backend;
};
using Backends = ::testing::Types<SimBackend, X11Backend>;
TYPED_TEST_SUITE(EventSystemContract, Backends);

// Catches a backend whose pointer does not end where a move, a click or a drag put it.
TYPED_TEST(EventSystemContract, PointerEndsWhereEventsPutIt) {
  ASSERT_TRUE(this->backend.ready());
  auto& sys = this->backend.system;
  ASSERT_TRUE(sys.isTrusted());
  EXPECT_TRUE(sys.pointerMove({120, 80}, std::nullopt, 0, 0));
  sys.sync();
  EXPECT_EQ(sys.pointerPosition(), (Point{120, 80}));
  EXPECT_TRUE(sys.mouseButton(ButtonKind::Left, 0, true, 1, {30, 40}, 0));
  EXPECT_TRUE(sys.pointerMove({33, 44}, ButtonKind::Left, 0, 0));
  EXPECT_TRUE(sys.mouseButton(ButtonKind::Left, 0, false, 1, {35, 46}, 0));
  sys.sync();
  EXPECT_EQ(sys.pointerPosition(), (Point{35, 46}));
}

// Catches a wall clock that is not seconds since 1970.
TYPED_TEST(EventSystemContract, ClockIsSecondsSince1970) {
  const double now = this->backend.system.now();
  EXPECT_GT(now, 1.6e9);
  EXPECT_LT(now, 4.1e9);
}

// Catches a W3C position mapped to a wrong or missing XKB key name (Fn aside, which standard
// keymaps lack and which is refused).
TEST(X11KeyMap, EveryTableKeyHasItsOwnServerKeycode) {
  XvfbSession xvfb;
  ASSERT_TRUE(xvfb.ok()) << xvfb.error();
  x11::X11EventSystem sys;
  ASSERT_TRUE(sys.isTrusted());
  std::map<unsigned, uint16_t> byKeycode;
  for (const auto& [name, code] : inject::keyCodeByCode()) {
    const unsigned kc = sys.keycodeFor(code);
    if (name == "Fn") {
      EXPECT_EQ(kc, 0u);
      EXPECT_FALSE(sys.key(code, true, 0));
      continue;
    }
    EXPECT_NE(kc, 0u) << name;
    const auto [it, fresh] = byKeycode.emplace(kc, code);
    EXPECT_TRUE(fresh || it->second == code) << name << " shares keycode " << kc;
  }
  // Spot checks against the evdev keycodes Xvfb uses: A, 1, left Shift, keypad 0, F1.
  EXPECT_EQ(sys.keycodeFor(0), 38u);
  EXPECT_EQ(sys.keycodeFor(18), 10u);
  EXPECT_EQ(sys.keycodeFor(56), 50u);
  EXPECT_EQ(sys.keycodeFor(82), 90u);
  EXPECT_EQ(sys.keycodeFor(122), 67u);
}

// Catches undefined conversions of coordinates outside the X protocol's range.
TEST(X11Coordinates, RoundedAndClamped) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::pair<double, int> cases[] = {
      {0, 0},         {10.4, 10},       {10.5, 11},   {-10.5, -11},   {32767, 32767},
      {1e300, 32767}, {-1e300, -32768}, {inf, 32767}, {-inf, -32768}, {std::nan(""), 0}};
  for (const auto& [v, want] : cases) EXPECT_EQ(x11::X11EventSystem::toCoordinate(v), want) << v;
}

}  // namespace
}  // namespace tiralo::events
