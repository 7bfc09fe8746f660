// Display choice, exclusions with their reasons, output size and the list JSON.
#include <gtest/gtest.h>

#include "screen/ScreenRules.h"

namespace tiralo::screen {
namespace {

ScreenDisplay display(uint32_t id, int64_t w, int64_t h, int64_t pw = 0, int64_t ph = 0) {
  ScreenDisplay d;
  d.id = id;
  d.width = w;
  d.height = h;
  if (pw) {
    d.hasMode = true;
    d.pixelWidth = pw;
    d.pixelHeight = ph;
  }
  return d;
}

// Catches the identifier, index and main-display fallbacks taken in the wrong order.
TEST(ScreenRules, DisplaySelection) {
  const std::vector<ScreenDisplay> two = {display(69, 1920, 1080), display(5, 1280, 720)};
  struct Case {
    std::optional<uint32_t> requested;
    uint32_t main;
    std::optional<uint32_t> chosen;
  } cases[] = {
      {5, 69, 5},              // by identifier
      {1, 69, 5},              // no identifier 1: index 1
      {0, 5, 69},              // index 0
      {7, 69, 69},             // neither: the main display
      {7, 5, 5},               // neither: the main display, wherever it is
      {std::nullopt, 5, 5},    // none given: main
      {std::nullopt, 99, 69},  // main not listed: the first
      {2, 99, 69},             // index out of range, main not listed: the first
  };
  for (const auto& c : cases) {
    const ScreenDisplay* d = selectDisplay(two, c.main, c.requested);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->id, *c.chosen) << c.requested.value_or(0) << " main " << c.main;
  }
  // An identifier that equals an index of another display is taken as the identifier.
  const std::vector<ScreenDisplay> mixed = {display(1, 10, 10), display(0, 20, 20)};
  EXPECT_EQ(selectDisplay(mixed, 1, 0u)->id, 0u);
  EXPECT_EQ(selectDisplay({}, 1, 0u), nullptr);
  EXPECT_EQ(selectDisplay({}, 1, std::nullopt), nullptr);
}

ScreenContent world() {
  ScreenContent c;
  c.applications = {{4321, "audio.tiralo.App"}, {77, "com.other"}, {4400, "AUDIO.TIRALO.APP"}};
  screencap::ScreenWindow w1{1, ScreenApplication{4321, "audio.tiralo.App"}};
  screencap::ScreenWindow w2{2, ScreenApplication{9000, "helper"}};
  screencap::ScreenWindow w3{3, std::nullopt};
  screencap::ScreenWindow w4{4, ScreenApplication{9000, "helper"}};
  c.windows = {w1, w2, w3, w4};
  return c;
}

// Catches an application excluded twice, a reason missing or doubled, bundle identifiers
// compared with case, and window owners not consulted.
TEST(ScreenRules, Exclusions) {
  const ScreenContent c = world();
  struct Case {
    std::optional<int32_t> pid;
    std::optional<std::string> bundle;
    std::vector<int32_t> pids;
    std::string reasons;
  } cases[] = {
      {std::nullopt, std::nullopt, {}, "nothing"},
      {4321, std::nullopt, {4321}, "pid"},  // app list and window owner: once, as "pid"
      {9000, std::nullopt, {9000}, "window-owner"},
      {1, std::nullopt, {}, "nothing"},
      {std::nullopt, "Audio.Tiralo.app", {4321, 4400}, "bundle-id+bundle-id"},
      {4400, "audio.tiralo.app", {4400, 4321}, "pid+bundle-id"},
      {9000, "com.other", {77, 9000}, "bundle-id+window-owner"},
      {std::nullopt, "", {}, "nothing"},
  };
  for (const auto& c2 : cases) {
    const Exclusions ex = findExclusions(c, c2.pid, c2.bundle);
    std::vector<int32_t> pids;
    for (const auto& a : ex.applications) pids.push_back(a.pid);
    EXPECT_EQ(pids, c2.pids) << c2.reasons;
    EXPECT_EQ(ex.reasonText(), c2.reasons);
  }
}

// Catches enlarged pictures, points used instead of pixels, wrong rounding and odd sizes.
TEST(ScreenRules, OutputSize) {
  struct Case {
    ScreenDisplay d;
    std::optional<int64_t> maxW, maxH;
    int w, h;
  } cases[] = {
      {display(1, 1512, 982, 3024, 1964), {}, {}, 3024, 1964},
      {display(1, 1512, 982), {}, {}, 1512, 982},
      {display(1, 5120, 2880), {}, {}, 3840, 2160},
      {display(1, 5120, 2880), 1280, {}, 1280, 720},
      {display(1, 1920, 1080), 4000, 3000, 1920, 1080},    // never enlarged
      {display(1, 2562, 1442), 1281, {}, 1280, 720},       // 1281 -> 1280, 721 -> 720
      {display(1, 1920, 1080), 1, {}, 2, 2},               // 1 and 0.56 -> 2
      {display(1, 1920, 1080), 0, {}, 2, 2},               // 0 -> 2
      {display(1, 1920, 1080), 3, {}, 2, 2},               // 3 -> even 2
      {display(1, 1920, 1080), 5, {}, 4, 2},               // 5 -> 4; 2.81 -> 3 -> 2
      {display(1, 1920, 1080), -100, {}, 2, 2},            // a negative limit -> 2
      {display(1, 1000, 1001), {}, 501, 500, 500},         // 501 high -> even 500
      {display(1, 800, 600, 400, 300), {}, {}, 800, 600},  // mode smaller than points
      {display(1, 0, 0), {}, {}, 2, 2},
  };
  for (const auto& c : cases) {
    const OutputSize s = outputSize(c.d, c.maxW, c.maxH);
    EXPECT_EQ(s.width, c.w) << c.d.width << "x" << c.d.height << " max " << c.maxW.value_or(-1);
    EXPECT_EQ(s.height, c.h) << c.d.width << "x" << c.d.height << " max " << c.maxW.value_or(-1);
  }
}

// Catches spaces, key order and main flags in the list JSON.
TEST(ScreenRules, DisplaysJson) {
  const auto infos = displayInfos({display(1, 1512, 982), display(4294967295u, 1920, 1080)}, 1);
  EXPECT_EQ(displaysJson(infos),
            "[{\"id\":1,\"width\":1512,\"height\":982,\"isMain\":true},"
            "{\"id\":4294967295,\"width\":1920,\"height\":1080,\"isMain\":false}]");
  EXPECT_EQ(displaysJson({}), "[]");
}

}  // namespace
}  // namespace tiralo::screen
