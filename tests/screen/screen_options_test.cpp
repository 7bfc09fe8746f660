// The command line of tiralo-screen-capture: modes and the capture options' quirks.
#include <gtest/gtest.h>

#include "screen/ScreenOptions.h"

namespace tiralo::screen {
namespace {

CommandLine parse(std::vector<std::string> args) {
  args.insert(args.begin(), "tiralo-screen-capture");
  return parseCommandLine(args);
}

// Catches a mode chosen in the wrong order: "list" anywhere (even the program name) wins, the
// command word must come first, anything else is usage.
TEST(ScreenOptions, ModeChoice) {
  struct Case {
    std::vector<std::string> args;
    Mode mode;
  } cases[] = {
      {{}, Mode::usage},
      {{"list-displays"}, Mode::list},
      {{"list"}, Mode::list},
      {{"capture-display", "list"}, Mode::list},
      {{"capture-display", "--bundle-id", "list-displays"}, Mode::list},
      {{"capture-display"}, Mode::capture},
      {{"capture", "--fps", "30"}, Mode::capture},
      {{"--fps", "30", "capture-display"}, Mode::usage},
      {{"Capture-Display"}, Mode::usage},
      {{"help"}, Mode::usage},
  };
  for (const auto& c : cases) EXPECT_EQ(parse(c.args).mode, c.mode) << c.args.size();
  EXPECT_EQ(parseCommandLine({"list", "capture-display"}).mode, Mode::list);
}

// Catches option values read leniently, bare numbers taken when a display is already chosen,
// an option without value swallowed, and earlier options winning over later ones.
TEST(ScreenOptions, CaptureOptions) {
  auto o = parse({"capture-display", "--display", "5", "--app-pid", "4321", "--bundle-id",
                  "Audio.Tiralo", "--fps", "30", "--width", "1280", "--height", "720"})
               .options;
  EXPECT_EQ(o.displayId, 5u);
  EXPECT_EQ(o.appPid, 4321);
  EXPECT_EQ(o.bundleId, "Audio.Tiralo");
  EXPECT_EQ(o.fps, 30);
  EXPECT_EQ(o.maxWidth, 1280);
  EXPECT_EQ(o.maxHeight, 720);

  o = parse({"capture-display"}).options;
  EXPECT_FALSE(o.displayId || o.appPid || o.bundleId || o.maxWidth || o.maxHeight);
  EXPECT_EQ(o.fps, 15);

  // Unreadable values leave the option unset (fps: 15); a later option overrides.
  o = parse({"capture", "--display", "x1", "--app-pid", "12a", "--fps", "thirty", "--width", "",
             "--height", "1e3"})
          .options;
  EXPECT_FALSE(o.displayId || o.appPid || o.maxWidth || o.maxHeight);
  EXPECT_EQ(o.fps, 15);
  EXPECT_EQ(parse({"capture", "--fps", "30", "--fps", "15"}).options.fps, 15);
  EXPECT_EQ(parse({"capture", "--display", "3", "--display", "no"}).options.displayId,
            std::nullopt);

  // A bare number chooses the display only while none is chosen.
  EXPECT_EQ(parse({"capture", "7"}).options.displayId, 7u);
  EXPECT_EQ(parse({"capture", "--display", "3", "7"}).options.displayId, 3u);
  EXPECT_EQ(parse({"capture", "7", "8"}).options.displayId, 7u);
  EXPECT_EQ(parse({"capture", "7", "--display", "8"}).options.displayId, 8u);
  EXPECT_EQ(parse({"capture", "--display", "bad", "9"}).options.displayId, 9u);
  // An option standing last has no value: it is a bare argument, ignored.
  o = parse({"capture", "--app-pid", "10", "--fps"}).options;
  EXPECT_EQ(o.appPid, 10);
  EXPECT_EQ(o.fps, 15);
  EXPECT_EQ(parse({"capture", "--display"}).options.displayId, std::nullopt);
  // The value of an option is never a bare argument.
  EXPECT_EQ(parse({"capture", "--app-pid", "12"}).options.displayId, std::nullopt);
}

// Catches readers that accept trailing text, overflow or signs where none may stand, and
// rates that would make the frame interval meaningless.
TEST(ScreenOptions, NumberReaders) {
  EXPECT_EQ(readUInt32("4294967295"), 4294967295u);
  EXPECT_EQ(readUInt32("4294967296"), std::nullopt);
  EXPECT_EQ(readUInt32("+12"), 12u);
  EXPECT_EQ(readUInt32("-1"), std::nullopt);
  EXPECT_EQ(readUInt32(" 1"), std::nullopt);
  EXPECT_EQ(readUInt32("1 "), std::nullopt);
  EXPECT_EQ(readUInt32(""), std::nullopt);
  EXPECT_EQ(readInt32("-2147483648"), INT32_MIN);
  EXPECT_EQ(readInt32("2147483648"), std::nullopt);
  EXPECT_EQ(readInt32("-"), std::nullopt);
  EXPECT_EQ(readInt64("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(readInt64("9223372036854775808"), std::nullopt);
  for (const char* fps : {"0", "-30", "2147483648"})
    EXPECT_EQ(parse({"capture", "--fps", fps}).options.fps, 15) << fps;
  EXPECT_EQ(parse({"capture", "--fps", "60"}).options.fps, 60);
}

}  // namespace
}  // namespace tiralo::screen
