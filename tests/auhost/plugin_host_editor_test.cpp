// The editor of tiralo-plugin-host on a private Xvfb: the generic parameter view, its sizes,
// the open, state and closed events, and sliders moved by the user.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <thread>

#include "PluginHostRun.h"
#include "auhost/StateCodec.h"
#include "tests/support/XvfbSession.h"

// Last: Xlib's macros would break the headers above.
#include <X11/Xlib.h>

using namespace tiralo::testing;
using nlohmann::json;
namespace effects = tiralo::effects;
using namespace std::chrono_literals;

namespace {

struct Found {
  Window id = 0, child = 0;
  int width = 0, height = 0;
};

// Looks at the screen from outside, as the user would.
class Screen {
 public:
  Screen() : d_(XOpenDisplay(nullptr)) {}
  ~Screen() {
    if (d_) XCloseDisplay(d_);
  }
  std::optional<Found> find(const std::string& title, std::chrono::milliseconds wait = 3s) {
    const auto until = std::chrono::steady_clock::now() + wait;
    do {
      Window root, parent, *children = nullptr;
      unsigned count = 0;
      XSync(d_, False);
      std::optional<Found> found;
      if (XQueryTree(d_, DefaultRootWindow(d_), &root, &parent, &children, &count)) {
        for (unsigned i = 0; i < count && !found; ++i) {
          char* name = nullptr;
          XWindowAttributes a{};
          XGetWindowAttributes(d_, children[i], &a);
          if (XFetchName(d_, children[i], &name) && name && title == name &&
              a.map_state == IsViewable)
            found = Found{children[i], firstChild(children[i]), a.width, a.height};
          if (name) XFree(name);
        }
        if (children) XFree(children);
      }
      if (found && found->child) return found;
      std::this_thread::sleep_for(20ms);
    } while (std::chrono::steady_clock::now() < until);
    return std::nullopt;
  }
  // The name of w, as its owner last set it.
  std::string name(Window w) {
    char* n = nullptr;
    std::string out;
    XSync(d_, False);
    if (XFetchName(d_, w, &n) && n) out = n;
    if (n) XFree(n);
    return out;
  }
  // A click at (x, y) in w, as the pointer would deliver it.
  void click(Window w, int x, int y) {
    XEvent e{};
    e.xbutton.type = ButtonPress;
    e.xbutton.window = w;
    e.xbutton.x = x;
    e.xbutton.y = y;
    e.xbutton.button = Button1;
    e.xbutton.same_screen = True;
    XSendEvent(d_, w, False, ButtonPressMask, &e);
    XSync(d_, False);
  }
  // The window manager's close button.
  void closeByHand(Window w) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(d_, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = long(XInternAtom(d_, "WM_DELETE_WINDOW", False));
    XSendEvent(d_, w, False, NoEventMask, &e);
    XSync(d_, False);
  }

 private:
  Window firstChild(Window w) {
    Window root, parent, *children = nullptr;
    unsigned count = 0;
    Window first = 0;
    if (XQueryTree(d_, w, &root, &parent, &children, &count) && count > 0) first = children[0];
    if (children) XFree(children);
    return first;
  }
  Display* d_;
};

// Catches a second window or open event for a second "showEditor", the fallback size missing
// for a small generic view, a state event on close without any change.
TEST(PluginHostEditor, GenericViewOfTheGainOpensOnceAtFallbackSize) {
  XvfbSession x;
  ASSERT_TRUE(x.ok()) << x.error();
  const json list = listEffects();
  PluginHostRun run({"run", keyOf(list, "Tiralo Gain"), "48000"},
                    {lv2Path(), "DISPLAY=" + x.display()});
  ASSERT_TRUE(run.ready().is_object());
  run.command({{"cmd", "showEditor"}, {"title", "First"}});
  EXPECT_EQ(run.event(), json({{"event", "editor"}, {"open", true}}));
  run.command({{"cmd", "showEditor"}, {"title", "Second"}});
  Screen screen;
  const auto w = screen.find("Second");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->width, 480);  // one slider is smaller than 120 x 80 allows
  EXPECT_EQ(w->height, 320);
  run.command({{"cmd", "hideEditor"}});
  EXPECT_EQ(run.event(), json({{"event", "editor"}, {"open", false}}));
  run.command({{"cmd", "getState"}, {"id", 1}});
  EXPECT_EQ(run.event().value("id", 0), 1);  // nothing came between
  EXPECT_EQ(run.finish().code, 0);
}

// Catches changes missed by the 2-second check, slider moves that never reach the plug-in, and
// the state and closed events in the wrong order when the user closes the window.
TEST(PluginHostEditor, SlidersAndStateEvents) {
  XvfbSession x;
  ASSERT_TRUE(x.ok()) << x.error();
  const json list = listEffects();
  PluginHostRun run({"run", keyOf(list, "MDA Overdrive"), "48000"},
                    {lv2Path(), "DISPLAY=" + x.display()});
  ASSERT_TRUE(run.ready().is_object());
  auto state = tiralo::auhost::decodeState(run.getState());
  ASSERT_TRUE(state);
  ASSERT_EQ(state->count("drive"), 1u);
  run.command({{"cmd", "showEditor"}});
  EXPECT_EQ(run.event(), json({{"event", "editor"}, {"open", true}}));
  Screen screen;
  const auto w = screen.find("MDA Overdrive");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->width, 480);
  EXPECT_EQ(w->height, 32 + 3 * 44);  // three labelled sliders

  (*state)["drive"].number = 0.75;
  run.command({{"cmd", "setState"}, {"state", tiralo::auhost::encodeState(*state)}});
  const json changed = run.event(3s);
  EXPECT_EQ(changed.value("event", ""), "state");
  EXPECT_EQ(tiralo::auhost::decodeState(changed.value("state", ""))->at("drive").number, 0.75);

  screen.click(w->child, 16, 16 + 20 + 5);  // the left end of the first slider: its minimum
  screen.closeByHand(w->id);
  const json last = run.event(3s);
  EXPECT_EQ(last.value("event", ""), "state");
  const auto closedState = tiralo::auhost::decodeState(last.value("state", ""));
  ASSERT_TRUE(closedState);
  EXPECT_EQ(closedState->at("drive").number, 0.0);
  EXPECT_EQ(run.event(), json({{"event", "editor"}, {"open", false}}));
  EXPECT_EQ(run.finish().code, 0);
}

// Catches the plug-in's own LV2 UI (DPF's, through suil) not embedded, not sized as it asks,
// or not closing and opening again cleanly while audio runs.
TEST(PluginHostEditor, PluginsOwnUiOpensAndClosesRepeatedly) {
  XvfbSession x;
  ASSERT_TRUE(x.ok()) << x.error();
  const json list = listEffects();
  const std::string key = keyOf(list, "Tiralo Gain UI");
  ASSERT_FALSE(key.empty());
  PluginHostRun run({"run", key, "48000"}, {lv2Path(), "DISPLAY=" + x.display()});
  ASSERT_TRUE(run.ready().is_object());
  Screen screen;
  for (int round = 0; round < 2; ++round) {
    run.command({{"cmd", "showEditor"}, {"title", "dpf"}});
    EXPECT_EQ(run.event(), json({{"event", "editor"}, {"open", true}}));
    const auto w = screen.find("dpf");
    ASSERT_TRUE(w);
    EXPECT_EQ(w->width, 320);
    EXPECT_EQ(w->height, 180);
    EXPECT_EQ(run.process({0.5f, -0.5f}), (std::vector<float>{0.5f, -0.5f}));
    run.command({{"cmd", "hideEditor"}});
    EXPECT_EQ(run.event(), json({{"event", "editor"}, {"open", false}}));
  }
  EXPECT_EQ(run.finish().code, 0);
}

// Catches values written by the plug-in's UI that never reach the audio, and values changed
// elsewhere ("setState") that never reach the UI.
TEST(PluginHostEditor, PluginsOwnUiValuesFlowBothWays) {
  XvfbSession x;
  ASSERT_TRUE(x.ok()) << x.error();
  const json list = listEffects();
  PluginHostRun run({"run", keyOf(list, "Tiralo Mono Gain"), "48000"},
                    {lv2Path(), "DISPLAY=" + x.display()});
  ASSERT_TRUE(run.ready().is_object());
  run.command({{"cmd", "showEditor"}, {"title", "probe"}});
  EXPECT_EQ(run.event(), json({{"event", "editor"}, {"open", true}}));
  Screen screen;
  const auto w = screen.find("probe");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->width, 200);  // the UI's own size
  EXPECT_EQ(w->height, 100);
  const auto in = ramp(64);
  bool quieter = false;  // the UI set 0.25 when it opened
  for (int i = 0; i < 50 && !quieter; ++i, std::this_thread::sleep_for(20ms)) {
    const auto out = run.process(in);
    quieter = out.size() == in.size() && std::fabs(out[10] - in[10] * 0.25f) < 1e-6f;
  }
  EXPECT_TRUE(quieter);
  effects::FullState s;
  s["gain"].number = 1.5;
  run.command({{"cmd", "setState"}, {"state", tiralo::auhost::encodeState(s)}});
  bool shown = false;
  for (int i = 0; i < 100 && !shown; ++i, std::this_thread::sleep_for(20ms))
    shown = screen.name(w->child) == "gain=1.5";
  EXPECT_TRUE(shown) << screen.name(w->child);
  run.command({{"cmd", "hideEditor"}});
  // The state changed since the window opened: state events (the 2-second check may have sent
  // some already), then the closed event.
  int states = 0;
  json e = run.event(3s);
  for (; e.value("event", "") == "state"; e = run.event(3s)) ++states;
  EXPECT_GE(states, 1);
  EXPECT_EQ(e, json({{"event", "editor"}, {"open", false}}));
  EXPECT_EQ(run.finish().code, 0);
}

}  // namespace
