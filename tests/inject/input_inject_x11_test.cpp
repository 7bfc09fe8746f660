// The shipped tiralo-input-inject on a private Xvfb, seen from outside: the host's side (a
// child process on pipes) and a user application's side (an X client recording what it
// receives), with the server's pointer and keyboard state queried after each ending.
#include <X11/XF86keysym.h>
#include <X11/keysym.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/inject/XRecorder.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/XvfbSession.h"

namespace {

using namespace std::chrono_literals;
using tiralo::testing::ChildProcess;
using tiralo::testing::XInputEvent;
using tiralo::testing::XRecorder;
using tiralo::testing::XvfbSession;

const std::string kProgram = std::string(TIRALO_BIN_DIR) + "/tiralo-input-inject";
const std::string kReadyTrue = "{\"event\":\"ready\",\"trusted\":true}\n";
const std::string kReadyFalse = "{\"event\":\"ready\",\"trusted\":false}\n";
const std::string kBlocked = "{\"event\":\"blocked\",\"reason\":\"accessibility\"}\n";

std::string stdoutText(ChildProcess& c) {
  const auto b = c.stdoutBytes();
  return std::string(b.begin(), b.end());
}

// Starts the helper and waits for its ready reply.
void startHelper(ChildProcess& child, const std::vector<std::string>& unset = {}) {
  ChildProcess::Options options;
  options.stdinPipe = true;
  options.unset = unset;
  ASSERT_TRUE(child.start(kProgram, {}, options));
  child.waitForStdout([](const auto& b) { return !b.empty() && b.back() == '\n'; }, 10s);
}

void send(ChildProcess& child, const std::string& text) {
  ASSERT_EQ(write(child.stdinFd(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

std::string move(int x, int y) {
  return "{\"c\":\"move\",\"x\":" + std::to_string(x) + ",\"y\":" + std::to_string(y) + "}\n";
}
std::string button(int b, bool down, int x, int y) {
  return "{\"c\":\"button\",\"x\":" + std::to_string(x) + ",\"y\":" + std::to_string(y) +
         ",\"b\":" + std::to_string(b) + ",\"d\":" + (down ? "true" : "false") + "}\n";
}
std::string key(const std::string& code, bool down) {
  return "{\"c\":\"key\",\"code\":\"" + code + "\",\"d\":" + (down ? "true" : "false") + "}\n";
}
std::string scroll(double dx, double dy, int x = 400, int y = 300) {
  return "{\"c\":\"scroll\",\"x\":" + std::to_string(x) + ",\"y\":" + std::to_string(y) +
         ",\"dx\":" + std::to_string(dx) + ",\"dy\":" + std::to_string(dy) + "}\n";
}

std::vector<XInputEvent> ofType(const std::vector<XInputEvent>& events, int type) {
  std::vector<XInputEvent> out;
  for (const auto& e : events)
    if (e.type == type) out.push_back(e);
  return out;
}

class InjectX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(xvfb.ok()) << xvfb.error();
    recorder = std::make_unique<XRecorder>();
    ASSERT_TRUE(recorder->ok());
    startHelper(helper);
    ASSERT_EQ(stdoutText(helper), kReadyTrue);
  }
  void TearDown() override {
    if (helper.running()) {
      helper.closeStdin();
      helper.waitExit(5s);
    }
  }
  XvfbSession xvfb;
  std::unique_ptr<XRecorder> recorder;
  ChildProcess helper;
};

// Catches moves that miss their coordinates (rounding, offsets) or unsafe clamping.
TEST_F(InjectX11, MovesLandAtTheCoordinates) {
  struct Case {
    std::string line;
    int x, y;
  } cases[] = {{move(100, 200), 100, 200},
               {move(1279, 719), 1279, 719},
               {"{\"c\":\"move\",\"x\":640.6,\"y\":360.4}\n", 641, 360},
               {"{\"c\":\"move\",\"x\":-1e300,\"y\":1e300}\n", 0, 719},  // clamped to the screen
               {move(3, 4), 3, 4}};
  for (const auto& c : cases) {
    send(helper, c.line);
    const auto got = recorder->collect(
        [&](const auto& v) {
          return !v.empty() && v.back().type == MotionNotify && v.back().x == c.x &&
                 v.back().y == c.y;
        },
        3s);
    ASSERT_FALSE(got.empty()) << c.line;
    EXPECT_EQ(got.back().x, c.x) << c.line;
    EXPECT_EQ(got.back().y, c.y) << c.line;
  }
  EXPECT_EQ(recorder->pointer(), std::make_pair(3, 4));
}

// Catches drags that lose the held button or map button numbers to the wrong X button.
TEST_F(InjectX11, DragCarriesTheHeldButton) {
  const std::pair<int, unsigned> buttons[] = {{0, 1}, {1, 2}, {2, 3}, {7, 1}};
  const unsigned masks[] = {0, Button1Mask, Button2Mask, Button3Mask};
  for (const auto& [b, xb] : buttons) {
    send(helper, button(b, true, 10, 10) + move(50, 60) + move(70, 80) + button(b, false, 70, 80));
    const auto got = recorder->collect(
        [](const auto& v) { return !v.empty() && v.back().type == ButtonRelease; }, 3s);
    const auto presses = ofType(got, ButtonPress);
    ASSERT_EQ(presses.size(), 1u) << "b=" << b;
    EXPECT_EQ(presses[0].button, xb);
    EXPECT_EQ(std::make_pair(presses[0].x, presses[0].y), std::make_pair(10, 10));
    const auto motions = ofType(got, MotionNotify);
    ASSERT_GE(motions.size(), 2u);
    for (size_t i = motions.size() - 2; i < motions.size(); ++i)
      EXPECT_TRUE(motions[i].state & masks[xb]) << "b=" << b << " motion " << i;
    EXPECT_EQ(std::make_pair(motions.back().x, motions.back().y), std::make_pair(70, 80));
    const auto releases = ofType(got, ButtonRelease);
    ASSERT_EQ(releases.size(), 1u);
    EXPECT_EQ(releases[0].button, xb);
    EXPECT_EQ(recorder->pointerButtons(), 0u);
  }
}

// Catches clicks that do not reach applications as quick presses at one place (which is
// what X toolkits count as double and triple clicks).
TEST_F(InjectX11, DoubleAndTripleClicks) {
  std::string lines;
  for (int i = 0; i < 3; ++i) lines += button(0, true, 300, 301) + button(0, false, 300, 301);
  send(helper, lines);
  const auto got =
      recorder->collect([](const auto& v) { return ofType(v, ButtonRelease).size() == 3; }, 3s);
  const auto presses = ofType(got, ButtonPress);
  ASSERT_EQ(presses.size(), 3u);
  for (const auto& p : presses) {
    EXPECT_EQ(p.button, 1u);
    EXPECT_EQ(std::make_pair(p.x, p.y), std::make_pair(300, 301));
  }
  EXPECT_LT(presses[2].time - presses[0].time, 400u);  // within a toolkit's double-click time
}

// Catches wheel directions swapped, amounts miscounted, or slow scrolling lost.
TEST_F(InjectX11, ScrollDirectionsAndAmounts) {
  // 53 px per click: down 2, up 1, right 1, left 2, then two 30 px steps down make 1 click.
  send(helper, scroll(0, 106) + scroll(0, -53) + scroll(53, 0) + scroll(-106, 0) + scroll(0, 30) +
                   scroll(0, 30, 410, 310));
  const std::vector<unsigned> expected = {5, 5, 4, 7, 6, 6, 5};
  const auto got = recorder->collect(
      [&](const auto& v) { return ofType(v, ButtonRelease).size() == expected.size(); }, 3s);
  std::vector<unsigned> buttons;
  for (const auto& e : ofType(got, ButtonPress)) buttons.push_back(e.button);
  EXPECT_EQ(buttons, expected);
  EXPECT_EQ(recorder->drain(300ms).size(), 0u);  // nothing more: 7 px carried, not posted
  EXPECT_EQ(recorder->pointer(), std::make_pair(410, 310));
}

// Catches keys that land on the wrong physical key, a Shift that does not shift, a flag
// cleared per flag but left shifting, and a Caps Lock left locked.
TEST_F(InjectX11, TypedKeysArriveAsKeysymsWithShift) {
  send(helper, key("ShiftLeft", true) + key("KeyA", true) + key("KeyA", false) +
                   key("Digit1", true) + key("Digit1", false) + key("ShiftLeft", false) +
                   key("KeyA", true) + key("KeyA", false) + key("Slash", true) +
                   key("Slash", false) + key("Fn", true) + key("Fn", false) +
                   key("ShiftLeft", true) + key("ShiftRight", true) + key("ShiftLeft", false) +
                   key("KeyB", true) + key("KeyB", false) + key("ShiftRight", false) +
                   key("CapsLock", true) + key("CapsLock", false) + key("KeyQ", true) +
                   key("KeyQ", false) + key("Numpad7", true) + key("Numpad7", false));
  const std::vector<KeySym> expected = {XK_Shift_L, XK_A, XK_exclam,    XK_a, XK_slash,  XK_Shift_L,
                                        XK_Shift_R, XK_b, XK_Caps_Lock, XK_q, XK_KP_Home};
  const auto got = recorder->collect(
      [&](const auto& v) { return ofType(v, KeyPress).size() == expected.size(); }, 3s);
  std::vector<KeySym> syms;
  for (const auto& e : ofType(got, KeyPress)) syms.push_back(e.keysym);
  EXPECT_EQ(syms, expected);
  recorder->drain(200ms);
  EXPECT_EQ(recorder->lockedModifiers() & LockMask, 0u);
  EXPECT_EQ(recorder->keysDown(), std::vector<int>{});
}

// Catches keys mapped by keysym or by fixed keycode instead of by physical position: on a
// German layout the key right of T gives z, and the keys still land where their names say
// when the server numbers its keycodes differently (xfree86 instead of evdev).
TEST_F(InjectX11, KeysFollowPhysicalPositionsOnOtherKeymaps) {
  helper.closeStdin();
  helper.waitExit(5s);
  // The F13 position carries XF86Tools in these keymaps' symbols.
  struct Keymap {
    const char* setxkbmap;
    std::vector<KeySym> expected;
    unsigned upKeycode;
  } keymaps[] = {
      {"setxkbmap -layout de", {XK_z, XK_y, XK_Up, XK_KP_Home, XF86XK_Tools}, 111},
      {"setxkbmap -layout us -keycodes xfree86", {XK_y, XK_z, XK_Up, XK_KP_Home, XF86XK_Tools}, 98},
  };
  for (const auto& k : keymaps) {
    SCOPED_TRACE(k.setxkbmap);
    ASSERT_EQ(xvfb.run(k.setxkbmap), 0);
    // A fresh client, so that its own copy of the keymap is the new one.
    recorder = std::make_unique<XRecorder>();
    ASSERT_TRUE(recorder->ok());
    ChildProcess child;
    startHelper(child);
    ASSERT_EQ(stdoutText(child), kReadyTrue);
    std::string lines;
    for (const char* code : {"KeyY", "KeyZ", "ArrowUp", "Numpad7", "F13"})
      lines += key(code, true) + key(code, false);
    send(child, lines);
    const auto got = recorder->collect(
        [&](const auto& v) { return ofType(v, KeyRelease).size() == k.expected.size(); }, 3s);
    std::vector<KeySym> syms;
    for (const auto& e : ofType(got, KeyPress)) syms.push_back(e.keysym);
    EXPECT_EQ(syms, k.expected);
    if (syms.size() == k.expected.size()) {
      EXPECT_EQ(ofType(got, KeyPress)[2].keycode, k.upKeycode);
    }
    child.closeStdin();
    EXPECT_EQ(child.waitExit(5s).code, 0);
  }
}

// Catches an ending that leaves a key or a button down in the server, or a status not 0.
TEST_F(InjectX11, EveryEndingLeavesNothingDown) {
  struct Ending {
    const char* name;
    std::function<void(ChildProcess&)> end;
  } endings[] = {
      {"quit", [](ChildProcess& c) { send(c, "{\"c\":\"quit\"}\n"); }},
      {"end of input", [](ChildProcess& c) { c.closeStdin(); }},
      {"SIGTERM", [](ChildProcess& c) { c.signal(SIGTERM); }},
      {"SIGINT", [](ChildProcess& c) { c.signal(SIGINT); }},
      {"SIGHUP", [](ChildProcess& c) { c.signal(SIGHUP); }},
  };
  helper.closeStdin();
  helper.waitExit(5s);
  for (const auto& e : endings) {
    SCOPED_TRACE(e.name);
    ChildProcess child;
    startHelper(child);
    ASSERT_EQ(stdoutText(child), kReadyTrue);
    send(child, key("ControlLeft", true) + key("KeyZ", true) + button(0, true, 20, 20) +
                    button(2, true, 20, 20) + key("ShiftRight", true));
    recorder->collect([](const auto& v) { return ofType(v, KeyPress).size() == 3; }, 3s);
    ASSERT_EQ(recorder->keysDown().size(), 3u);
    ASSERT_EQ(recorder->pointerButtons(), unsigned(Button1Mask | Button3Mask));
    e.end(child);
    const auto exit = child.waitExit(5s);
    EXPECT_TRUE(exit.exited);
    EXPECT_EQ(exit.code, 0);
    recorder->drain(100ms);
    EXPECT_EQ(recorder->keysDown(), std::vector<int>{});
    EXPECT_EQ(recorder->pointerButtons(), 0u);
  }
}

// Catches input left down for good by a helper killed outright (SIGKILL, no chance to let
// go): the next helper to start releases what the server's XTEST devices still hold.
TEST_F(InjectX11, NextStartReleasesWhatAKilledHelperHeld) {
  send(helper, key("AltLeft", true) + key("KeyX", true) + button(1, true, 30, 30));
  recorder->collect([](const auto& v) { return ofType(v, ButtonPress).size() == 1; }, 3s);
  ASSERT_EQ(recorder->keysDown().size(), 2u);
  helper.signal(SIGKILL);
  EXPECT_TRUE(helper.waitExit(5s).signaled);
  std::this_thread::sleep_for(300ms);          // the server has seen the connection close
  EXPECT_EQ(recorder->keysDown().size(), 2u);  // still down: nobody let go
  ChildProcess next;
  startHelper(next);
  ASSERT_EQ(stdoutText(next), kReadyTrue);
  EXPECT_EQ(recorder->keysDown(), std::vector<int>{});
  EXPECT_EQ(recorder->pointerButtons(), 0u);
  next.closeStdin();
  EXPECT_EQ(next.waitExit(5s).code, 0);
}

// Catches a helper killed outright at any moment (while it starts, presses or releases)
// leaving a key or a button down that the next start does not let go of, or a next start
// that fails.
TEST_F(InjectX11, KilledAtRandomMomentsNextStartLeavesNothingDown) {
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> killAfterUs(0, 50000);
  helper.closeStdin();
  helper.waitExit(5s);
  const std::string burst = key("ShiftLeft", true) + key("KeyQ", true) + button(0, true, 40, 40) +
                            move(60, 70) + key("KeyQ", false) + button(2, true, 60, 70) +
                            key("ControlRight", true) + button(0, false, 60, 70);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ChildProcess child;
    startHelper(child);
    ASSERT_EQ(stdoutText(child), kReadyTrue);
    EXPECT_EQ(recorder->keysDown(), std::vector<int>{});
    EXPECT_EQ(recorder->pointerButtons(), 0u);
    send(child, burst);
    std::this_thread::sleep_for(std::chrono::microseconds(killAfterUs(rng)));
    child.signal(SIGKILL);
    ASSERT_TRUE(child.waitExit(5s).signaled);
  }
  ChildProcess next;
  startHelper(next);
  ASSERT_EQ(stdoutText(next), kReadyTrue);
  EXPECT_EQ(recorder->keysDown(), std::vector<int>{});
  EXPECT_EQ(recorder->pointerButtons(), 0u);
  send(next, key("KeyA", true) + key("KeyA", false));
  recorder->collect([](const auto& v) { return !ofType(v, KeyRelease).empty(); }, 3s);
  next.closeStdin();
  const auto exit = next.waitExit(5s);
  EXPECT_TRUE(exit.exited);
  EXPECT_EQ(exit.code, 0);
  EXPECT_EQ(recorder->keysDown(), std::vector<int>{});
}

// Catches a helper that claims the permission, posts, hangs or exits non-zero when the X
// server is gone (never there, or dying under it).
TEST(InjectX11NoServer, ReadySaysUntrustedAndInputIsBlocked) {
  for (const std::string display : {"", ":4242"}) {
    SCOPED_TRACE("DISPLAY=" + display);
    ChildProcess child;
    ChildProcess::Options options;
    options.stdinPipe = true;
    if (display.empty())
      options.unset = {"DISPLAY"};
    else
      options.env = {"DISPLAY=" + display};
    ASSERT_TRUE(child.start(kProgram, {}, options));
    send(child, move(1, 2) + key("KeyA", true) + "{\"c\":\"trust\"}\n");
    child.closeStdin();
    const auto exit = child.waitExit(5s);
    EXPECT_EQ(exit.code, 0);
    EXPECT_EQ(stdoutText(child),
              kReadyFalse + kBlocked + kBlocked + "{\"event\":\"trust\",\"trusted\":false}\n");
  }
}

// Catches a helper that claims the permission on a server that does not offer XTEST (the
// server answers, but input cannot be posted).
TEST(InjectX11NoServer, ServerWithoutXtestIsUntrusted) {
  XvfbSession::Options noXtest;
  noXtest.extra = {"-extension", "XTEST"};
  XvfbSession xvfb(noXtest);
  ASSERT_TRUE(xvfb.ok()) << xvfb.error();
  std::string extensions;
  ASSERT_EQ(xvfb.run("xdpyinfo", &extensions), 0);
  ASSERT_EQ(extensions.find("XTEST"), std::string::npos);
  ChildProcess child;
  startHelper(child);
  send(child, move(1, 2) + "{\"c\":\"trust\"}\n");
  child.closeStdin();
  EXPECT_EQ(child.waitExit(5s).code, 0);
  EXPECT_EQ(stdoutText(child),
            kReadyFalse + kBlocked + "{\"event\":\"trust\",\"trusted\":false}\n");
}

TEST(InjectX11NoServer, ServerDiesUnderTheHelper) {
  XvfbSession xvfb;
  ASSERT_TRUE(xvfb.ok()) << xvfb.error();
  ChildProcess child;
  startHelper(child);
  ASSERT_EQ(stdoutText(child), kReadyTrue);
  send(child, key("KeyA", true) + move(5, 5));
  xvfb.kill();
  send(child, move(6, 6) + "{\"c\":\"trust\"}\n" + move(7, 7));
  const std::string expected = kReadyTrue + "{\"event\":\"trust\",\"trusted\":false}\n" + kBlocked;
  child.waitForStdout([&](const auto& b) { return b.size() >= expected.size(); }, 5s);
  EXPECT_EQ(stdoutText(child), expected);
  child.closeStdin();
  const auto exit = child.waitExit(5s);
  EXPECT_TRUE(exit.exited);
  EXPECT_EQ(exit.code, 0);
}

// Catches a helper that stays untrusted for good once it started before its X server (or
// one that only re-checks on a command that the gate would not pass).
TEST(InjectX11NoServer, ServerThatStartsLaterIsPickedUp) {
  // A display number no server uses, away from the low numbers other tests' servers take.
  std::string display;
  for (int n = 200 + getpid() % 500;; ++n) {
    if (access(("/tmp/.X" + std::to_string(n) + "-lock").c_str(), F_OK) != 0 &&
        access(("/tmp/.X11-unix/X" + std::to_string(n)).c_str(), F_OK) != 0) {
      display = ":" + std::to_string(n);
      break;
    }
  }
  ChildProcess child;
  ChildProcess::Options options;
  options.stdinPipe = true;
  options.env = {"DISPLAY=" + display};
  ASSERT_TRUE(child.start(kProgram, {}, options));
  child.waitForStdout([](const auto& b) { return !b.empty() && b.back() == '\n'; }, 10s);
  ASSERT_EQ(stdoutText(child), kReadyFalse);

  XvfbSession::Options later;
  later.extra = {display};
  XvfbSession xvfb(later);
  ASSERT_TRUE(xvfb.ok()) << xvfb.error();
  ASSERT_EQ(xvfb.display(), display);
  XRecorder recorder;
  ASSERT_TRUE(recorder.ok());
  send(child, "{\"c\":\"trust\"}\n" + move(77, 88));
  const auto got = recorder.collect(
      [](const auto& v) { return !v.empty() && v.back().x == 77 && v.back().y == 88; }, 3s);
  EXPECT_FALSE(got.empty());
  const std::string expected = kReadyFalse + "{\"event\":\"trust\",\"trusted\":true}\n";
  child.waitForStdout([&](const auto& b) { return b.size() >= expected.size(); }, 5s);
  EXPECT_EQ(stdoutText(child), expected);
  child.closeStdin();
  EXPECT_EQ(child.waitExit(5s).code, 0);
}

}  // namespace
