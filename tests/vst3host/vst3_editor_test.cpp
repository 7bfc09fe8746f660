// The editor of tiralo-vst3-host on a private Xvfb: window, events, state timer, the view's
// run loop, resizing, closing by hand and an X server that goes away.
#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "tests/support/XvfbSession.h"
#include "tests/vst3host/HostRun.h"

// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

using namespace tiralo::testing;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

struct WindowInfo {
  Window id = 0;
  int width = 0, height = 0;
  bool viewable = false;
};

// Looks at the screen from outside, as the user would.
class Screen {
 public:
  Screen() : display_(XOpenDisplay(nullptr)) {}
  ~Screen() { disconnect(); }
  // Before the server is killed: Xlib would end this test process on the broken connection.
  void disconnect() {
    if (display_) XCloseDisplay(display_);
    display_ = nullptr;
  }
  bool ok() const { return display_ != nullptr; }

  // Waits up to 3 s for it to show up; absent() up to 1 s for it to be gone (another client's
  // requests reach the server in their own time).
  bool absent(const std::string& title) {
    for (int i = 0; i < 50; ++i) {
      if (!find(title, false, 0ms)) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  std::optional<WindowInfo> find(const std::string& title, bool wantViewable = true,
                                 std::chrono::milliseconds wait = 3s) {
    const auto until = std::chrono::steady_clock::now() + wait;
    do {
      Window root, parent, *children = nullptr;
      unsigned count = 0;
      std::optional<WindowInfo> found;
      XSync(display_, False);
      if (XQueryTree(display_, DefaultRootWindow(display_), &root, &parent, &children, &count)) {
        for (unsigned i = 0; i < count && !found; ++i) {
          char* name = nullptr;
          if (XFetchName(display_, children[i], &name) && name && title == name) {
            XWindowAttributes a{};
            XGetWindowAttributes(display_, children[i], &a);
            found = WindowInfo{children[i], a.width, a.height, a.map_state == IsViewable};
          }
          if (name) XFree(name);
        }
        if (children) XFree(children);
      }
      if (found && (!wantViewable || found->viewable)) return found;
      std::this_thread::sleep_for(20ms);
    } while (std::chrono::steady_clock::now() < until);
    return std::nullopt;
  }

  // How many windows the window holds (an embedded view's own).
  unsigned childCount(Window w) {
    Window root, parent, *children = nullptr;
    unsigned count = 0;
    XSync(display_, False);
    if (!XQueryTree(display_, w, &root, &parent, &children, &count)) return 0;
    if (children) XFree(children);
    return count;
  }

  // What a window manager does when the user clicks the close button.
  void closeByHand(Window w) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = long(XInternAtom(display_, "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(display_, w, False, NoEventMask, &ev);
    XFlush(display_);
  }

 private:
  Display* display_;
};

const json kOpen = {{"event", "editor"}, {"open", true}};
const json kClosed = {{"event", "editor"}, {"open", false}};

class Vst3EditorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(xvfb.ok()) << xvfb.error();
    ASSERT_TRUE(screen.ok());
  }
  std::unique_ptr<HostRun> start(uint8_t kind) {
    auto run =
        std::make_unique<HostRun>(std::vector<std::string>{"run", kProbe, probeKey(kind), "48000"});
    EXPECT_TRUE(run->ready().is_object());
    return run;
  }
  // The next event, which must be the answer to a getState (so nothing else came before it).
  static void expectOnlyStateAnswer(HostRun& run) {
    run.command({{"cmd", "getState"}, {"id", 99}});
    EXPECT_EQ(run.event().value("id", 0), 99);
  }
  XvfbSession xvfb;
  Screen screen;
};

bool isStateEvent(const json& e) {
  return e.is_object() && e.value("event", "") == "state" && e.contains("state") &&
         !e.contains("id");
}

}  // namespace

// Two "showEditor": one window, one open event; the second only re-titles it. "hideEditor"
// sends a state event then the closed event; a second "hideEditor" sends nothing.
TEST_F(Vst3EditorTest, ShowTwiceThenHide) {
  auto run = start(probe::kEffect);
  run->command({{"cmd", "showEditor"}});
  EXPECT_EQ(run->event(), kOpen);
  auto w = screen.find("Probe Effect");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->width, 200);
  EXPECT_EQ(w->height, 150);
  run->command({{"cmd", "showEditor"}, {"title", "Second title"}});
  expectOnlyStateAnswer(*run);
  auto again = screen.find("Second title");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->id, w->id);
  run->command({{"cmd", "hideEditor"}});
  EXPECT_TRUE(isStateEvent(run->event()));
  EXPECT_EQ(run->event(), kClosed);
  EXPECT_TRUE(screen.absent("Second title"));
  run->command({{"cmd", "hideEditor"}});
  expectOnlyStateAnswer(*run);
  EXPECT_EQ(run->finish().code, 0);
}

// A view that asks for 40 x 300 gets a 480 x 320 window.
TEST_F(Vst3EditorTest, TooSmallViewOpensDefaultSize) {
  auto run = start(probe::kTinyView);
  run->command({{"cmd", "showEditor"}, {"title", "tiny"}});
  EXPECT_EQ(run->event(), kOpen);
  auto w = screen.find("tiny");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->width, 480);
  EXPECT_EQ(w->height, 320);
  EXPECT_EQ(run->finish().code, 0);
}

// A view for another platform only: a WARN line, no window, no event.
TEST_F(Vst3EditorTest, ViewNotForX11) {
  auto run = start(probe::kForeignView);
  run->command({{"cmd", "showEditor"}, {"title", "foreign"}});
  EXPECT_TRUE(run->child.waitForText("WARN this plugin's window is not for X11", 5s));
  expectOnlyStateAnswer(*run);
  EXPECT_TRUE(screen.absent("foreign"));
  EXPECT_EQ(run->finish().code, 0);
}

// The view's timer and fd handlers run on the main loop while it is open, and stop with it,
// also when the view leaves them registered; resizeView from the view resizes the window.
TEST_F(Vst3EditorTest, RunLoopAndResize) {
  for (bool leak : {false, true}) {
    auto run = start(probe::kEffect);
    if (leak)
      run->command(
          {{"cmd", "setState"}, {"state", stateText(std::string("probe\x01", 6), "leak")}});
    run->command({{"cmd", "showEditor"}, {"title", "loop"}});
    EXPECT_EQ(run->event(), kOpen);
    std::this_thread::sleep_for(300ms);
    auto counters = [&] {
      auto c = decodeState(run->getState()).controller;
      auto num = [&](const std::string& key) {
        auto at = c.find(key + "=");
        return at == std::string::npos ? -1 : std::stoi(c.substr(at + key.size() + 1));
      };
      return std::pair{num("ticks"), num("fds")};
    };
    auto [ticks, fds] = counters();
    EXPECT_GT(ticks, 2);
    EXPECT_GT(fds, 2);
    run->command(
        {{"cmd", "setState"}, {"state", stateText(std::string("probe\x01", 6), "resize 300 200")}});
    run->getState();
    auto w = screen.find("loop");
    ASSERT_TRUE(w);
    EXPECT_EQ(w->width, 300);
    EXPECT_EQ(w->height, 200);
    run->command({{"cmd", "hideEditor"}});
    EXPECT_TRUE(isStateEvent(run->event()));
    EXPECT_EQ(run->event(), kClosed);
    auto stopped = counters();
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(counters(), stopped) << "leak " << leak;
    EXPECT_EQ(run->finish().code, 0);
  }
}

// Closing the window by hand sends a state event (nothing was edited) and the closed event;
// the editor opens again afterwards.
TEST_F(Vst3EditorTest, ClosedByHand) {
  auto run = start(probe::kEffect);
  run->command({{"cmd", "showEditor"}, {"title", "by hand"}});
  EXPECT_EQ(run->event(), kOpen);
  auto w = screen.find("by hand");
  ASSERT_TRUE(w);
  screen.closeByHand(w->id);
  EXPECT_TRUE(isStateEvent(run->event()));
  EXPECT_EQ(run->event(), kClosed);
  run->command({{"cmd", "showEditor"}, {"title", "by hand"}});
  EXPECT_EQ(run->event(), kOpen);
  EXPECT_EQ(run->finish().code, 0);
}

// Three edits within one 2-second period give one state event at the next check, and none
// while nothing changes.
TEST_F(Vst3EditorTest, StateCheckEveryTwoSeconds) {
  auto run = start(probe::kEffect);
  run->command({{"cmd", "showEditor"}, {"title", "timer"}});
  EXPECT_EQ(run->event(), kOpen);
  run->command(
      {{"cmd", "setState"},
       {"state", stateText(std::string("probe\x01", 6), "edit 1 0.1 edit 1 0.2 edit 2 0.3")}});
  const auto sent = std::chrono::steady_clock::now();
  auto f = run->next(3s);
  EXPECT_TRUE(isStateEvent(json::parse(f.text(), nullptr, false))) << f.text();
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 2500ms);
  auto quiet = run->next(2300ms);
  EXPECT_EQ(quiet.header.magic, 0u) << quiet.text();
  EXPECT_EQ(run->finish().code, 0);
}

// The X server going away closes the editor the usual way; audio goes on, and a later
// "showEditor" says the window is not available.
TEST_F(Vst3EditorTest, ServerGoesAway) {
  auto run = start(probe::kEffect);
  run->command({{"cmd", "showEditor"}, {"title", "doomed"}});
  EXPECT_EQ(run->event(), kOpen);
  ASSERT_TRUE(screen.find("doomed"));
  screen.disconnect();
  xvfb.kill();
  EXPECT_TRUE(isStateEvent(run->event()));
  EXPECT_EQ(run->event(), kClosed);
  EXPECT_EQ(run->process({0.5f, -0.5f}).size(), 2u);
  run->command({{"cmd", "showEditor"}});
  EXPECT_TRUE(run->child.waitForText("WARN the editor window is not available", 5s));
  EXPECT_EQ(run->process({0.5f, -0.5f}).size(), 2u);
  auto exit = run->finish();
  EXPECT_TRUE(exit.exited);
  EXPECT_EQ(exit.code, 0);
}

// A real-world editor (DPF's, with its own X connection, a separate controller and messages
// between the two) embeds into the window, is served by the run loop, and closes and opens
// again cleanly while audio runs.
TEST_F(Vst3EditorTest, DpfEditorOpensAndClosesRepeatedly) {
  HostRun run({"run", fixture("TiraloGainUI.vst3"), "IEZQRHNhbGNpdUdUAAAAAA", "48000"});
  ASSERT_TRUE(run.ready().is_object());
  for (int round = 0; round < 2; ++round) {
    run.command({{"cmd", "showEditor"}, {"title", "dpf"}});
    EXPECT_EQ(run.event(), kOpen);
    auto w = screen.find("dpf");
    ASSERT_TRUE(w);
    EXPECT_EQ(w->width, 320);
    EXPECT_EQ(w->height, 180);
    bool embedded = false;
    for (int i = 0; i < 100 && !embedded; ++i, std::this_thread::sleep_for(20ms))
      embedded = screen.childCount(w->id) > 0;
    EXPECT_TRUE(embedded);
    EXPECT_EQ(run.process({0.5f, -0.5f}), (std::vector<float>{0.5f, -0.5f}));
    run.command({{"cmd", "hideEditor"}});
    EXPECT_TRUE(isStateEvent(run.event()));
    EXPECT_EQ(run.event(), kClosed);
    EXPECT_TRUE(screen.absent("dpf"));
  }
  EXPECT_EQ(run.finish().code, 0);
  EXPECT_EQ(run.child.lines().size(), 1u);  // READY only
}
