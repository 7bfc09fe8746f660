#include "inject/Injector.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>

#include "platform/events/sim/SimEventSystem.h"

namespace tiralo::inject {
namespace {

using Events = std::vector<std::string>;

struct InjectorTest : ::testing::Test {
  InjectorTest() { sys.setNow(1000); }
  events::sim::SimEventSystem sys;
  Injector inj{sys};
};

// Catches click counts that climb past 3, or ignore distance, button or time.
TEST_F(InjectorTest, ClickCountRule) {
  struct Press {
    double dt;  // seconds since the previous press
    int64_t b;
    double x, y;
    int64_t click;
  } presses[] = {
      {0, 0, 100, 100, 1},     {0.3, 0, 103, 98, 2},
      {0.4, 0, 103, 98, 3},    {0.4, 0, 103, 98, 3},  // never beyond 3
      {0.5, 0, 103, 98, 1},                           // 0.5 s is too slow
      {0.1, 0, 108, 98, 1},                           // 5 away in x
      {0.1, 0, 108, 102.9, 2},                        // just under 5 in y
      {0.1, 0, 108, 107.9, 1},                        // 5 away in y
      {0.1, 2, 108, 107.9, 1},                        // another button
      {0.1, 2, 108, 107.9, 2},
  };
  for (const auto& p : presses) {
    sys.advance(p.dt);
    sys.clearEvents();
    inj.button(p.b, true, {p.x, p.y});
    inj.button(p.b, false, {p.x, p.y});
    const char* kind = p.b == 2 ? "right" : "left";
    const std::string at = " n=" + std::to_string(p.b) + " click=" + std::to_string(p.click) + " " +
                           (std::ostringstream() << p.x << ',' << p.y).str() + " flags=0x0";
    EXPECT_EQ(sys.events(),
              (Events{std::string(kind) + "-down" + at, std::string(kind) + "-up" + at}))
        << "press at " << p.x << "," << p.y;
  }
}

// Catches moves that lose the held button, and buttons of other numbers mapped wrongly.
TEST_F(InjectorTest, DragsCarryTheHeldButton) {
  inj.move({5, 6});
  inj.button(2, true, {5, 6});
  inj.move({7, 8});
  inj.button(2, false, {7, 8});
  inj.button(5, true, {9, 9});
  inj.move({10, 10});
  inj.button(5, false, {10, 10});
  inj.button(1, true, {1, 1});
  inj.move({2, 2});
  EXPECT_EQ(sys.events(),
            (Events{"move 5,6 flags=0x0", "right-down n=2 click=1 5,6 flags=0x0",
                    "right-drag n=2 7,8 flags=0x0", "right-up n=2 click=1 7,8 flags=0x0",
                    "left-down n=5 click=1 9,9 flags=0x0", "left-drag n=5 10,10 flags=0x0",
                    "left-up n=5 click=1 10,10 flags=0x0", "center-down n=1 click=1 1,1 flags=0x0",
                    "center-drag n=1 2,2 flags=0x0"}));
  EXPECT_EQ(inj.lastPoint, (Point{2, 2}));
}

// Catches modifier flags tracked per key instead of per flag, or set after the event.
TEST_F(InjectorTest, ModifierFlagsTravelWithEvents) {
  EXPECT_TRUE(inj.key("ShiftLeft", true));
  EXPECT_TRUE(inj.key("KeyA", true));
  inj.button(0, true, {1, 1});
  EXPECT_TRUE(inj.key("ShiftRight", true));
  EXPECT_TRUE(inj.key("ShiftLeft", false));  // clears shift although ShiftRight is down
  EXPECT_TRUE(inj.key("KeyA", false));
  EXPECT_TRUE(inj.key("CapsLock", true));
  EXPECT_TRUE(inj.key("CapsLock", false));  // no toggling
  EXPECT_FALSE(inj.key("F24", true));
  EXPECT_EQ(sys.events(),
            (Events{"key-down 56 flags=0x20000", "key-down 0 flags=0x20000",
                    "left-down n=0 click=1 1,1 flags=0x20000", "key-down 60 flags=0x20000",
                    "key-up 56 flags=0x0", "key-up 0 flags=0x0", "key-down 57 flags=0x10000",
                    "key-up 57 flags=0x0"}));
  EXPECT_EQ(inj.heldKeys, (std::set<uint16_t>{60}));
  EXPECT_EQ(inj.flags, 0u);
}

// Catches scroll values with the wrong sign, rounding, or an undefined conversion.
TEST(WheelValue, NegatesTruncatesSaturates) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::pair<double, int32_t> cases[] = {{120, -120},
                                              {-120, 120},
                                              {2.9, -2},
                                              {-2.9, 2},
                                              {0.99, 0},
                                              {0, 0},
                                              {2147483647.0, -2147483647},
                                              {2147483648.0, INT32_MIN},
                                              {1e300, INT32_MIN},
                                              {-1e300, INT32_MAX},
                                              {-2147483647.9, 2147483647},
                                              {inf, INT32_MIN},
                                              {-inf, INT32_MAX},
                                              {std::nan(""), 0}};
  for (const auto& [delta, wheel] : cases) EXPECT_EQ(Injector::wheelValue(delta), wheel) << delta;
}

// Catches a scroll that skips its move (or its drag) or swaps the wheels.
TEST_F(InjectorTest, ScrollMovesThenScrolls) {
  inj.scroll({30, 40}, 0, 120);
  inj.scroll({30, 40}, -7.5, 2.9);
  inj.button(0, true, {30, 40});
  sys.clearEvents();
  inj.key("ControlLeft", true);
  inj.scroll({31, 41}, 10, 0);
  EXPECT_EQ(sys.events(), (Events{"key-down 59 flags=0x40000", "left-drag n=0 31,41 flags=0x40000",
                                  "scroll w1=0 w2=-10 flags=0x40000"}));
  EXPECT_EQ(inj.lastPoint, (Point{31, 41}));
}

// Catches releaseAll leaving anything held, keeping flags, or skipping releases.
TEST_F(InjectorTest, ReleaseAllLetsGoOfEverything) {
  inj.button(0, true, {1, 2});
  inj.button(2, true, {3, 4});
  inj.key("MetaLeft", true);
  inj.key("KeyC", true);
  sys.clearEvents();
  inj.releaseAll();
  EXPECT_EQ(sys.events(),
            (Events{"left-up n=0 click=1 3,4 flags=0x0", "right-up n=2 click=1 3,4 flags=0x0",
                    "key-up 8 flags=0x0", "key-up 55 flags=0x0"}));
  EXPECT_TRUE(inj.heldButtons.empty());
  EXPECT_TRUE(inj.heldKeys.empty());
  EXPECT_EQ(inj.flags, 0u);
  sys.clearEvents();
  inj.move({5, 5});
  inj.releaseAll();
  EXPECT_EQ(sys.events(), (Events{"move 5,5 flags=0x0"}));
}

// Catches releases of things not held being dropped (they must still be posted).
TEST_F(InjectorTest, ReleaseOfUnheldStillPosts) {
  inj.button(1, false, {2, 3});
  inj.key("KeyQ", false);
  EXPECT_EQ(sys.events(), (Events{"center-up n=1 click=1 2,3 flags=0x0", "key-up 12 flags=0x0"}));
}

// Catches a permission cache that is asked too often, too rarely, or stuck after the clock
// went back.
TEST_F(InjectorTest, TrustGateCachesForTwoSeconds) {
  sys.setTrustAnswers({true, false, true});
  EXPECT_TRUE(inj.queryTrust());
  EXPECT_EQ(inj.trustCheckedAt, 1000);
  sys.advance(1.999);
  EXPECT_TRUE(inj.trustGate());  // cached: the revocation is not seen yet
  EXPECT_EQ(sys.trustQueries(), 1);
  sys.advance(0.001);
  EXPECT_FALSE(inj.trustGate());  // 2 s: asked again
  EXPECT_EQ(sys.trustQueries(), 2);
  EXPECT_EQ(inj.trustCheckedAt, 1002);
  sys.setNow(900);  // the wall clock stepped back
  EXPECT_TRUE(inj.trustGate());
  EXPECT_EQ(sys.trustQueries(), 3);
}

}  // namespace
}  // namespace tiralo::inject
