// The command line of tiralo-app-audio-tap as the program decides it, before anything starts.
#include <gtest/gtest.h>

#include "tap/AppAudioTap.h"

using namespace tiralo::tap;
using Kind = TapCommand::Kind;

// Catches a mode picked in the wrong order or a pid read leniently: "app" needs a valid pid
// (and only it announces the fallback), "device" needs a UID and defaults the route, a bare
// pid is an application, anything else under capture idles, and words are case-sensitive.
TEST(TapCommandLine, Table) {
  struct Case {
    std::vector<std::string> args;
    Kind kind;
    int32_t pid;
    bool announce;
    const char* uid;
    const char* route;
  } cases[] = {
      {{}, Kind::List, 0, false, "", ""},
      {{"list", "capture"}, Kind::List, 0, false, "", ""},
      {{"foo"}, Kind::Usage, 0, false, "", ""},
      {{"List"}, Kind::Usage, 0, false, "", ""},
      {{"capture"}, Kind::CaptureGlobal, 0, false, "", ""},
      {{"capture", "system"}, Kind::CaptureGlobal, 0, false, "", ""},
      {{"capture", "global", "extra"}, Kind::CaptureGlobal, 0, false, "", ""},
      {{"capture", "app", "+42"}, Kind::CaptureApp, 42, true, "", ""},
      {{"capture", "app", "-7"}, Kind::CaptureApp, -7, true, "", ""},
      {{"capture", "42"}, Kind::CaptureApp, 42, false, "", ""},
      {{"capture", "app", "123abc"}, Kind::Idle, 0, false, "", ""},
      {{"capture", "app", "2147483648"}, Kind::Idle, 0, false, "", ""},
      {{"capture", "app"}, Kind::Idle, 0, false, "", ""},
      {{"capture", "device"}, Kind::Idle, 0, false, "", ""},
      {{"capture", "device", "X"}, Kind::CaptureDevice, 0, false, "X", "1-2"},
      {{"capture", "device", " X ", "3-4", "more"}, Kind::CaptureDevice, 0, false, " X ", "3-4"},
      {{"capture", "Global"}, Kind::Idle, 0, false, "", ""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"tiralo-app-audio-tap"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const TapCommand got = parseTapCommandLine(args);
    const std::string what = c.args.empty() ? "(none)" : c.args.back();
    EXPECT_EQ(got.kind, c.kind) << what;
    EXPECT_EQ(got.pid, c.pid) << what;
    EXPECT_EQ(got.announceFallback, c.announce) << what;
    EXPECT_EQ(got.deviceUID, c.uid) << what;
    EXPECT_EQ(got.channelRoute, c.route) << what;
  }
}
