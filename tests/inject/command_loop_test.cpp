#include <gtest/gtest.h>

#include "inject/CommandLoop.h"
#include "platform/events/sim/SimEventSystem.h"

namespace tiralo::inject {
namespace {

using Lines = std::vector<std::string>;

struct CommandLoopTest : ::testing::Test {
  CommandLoopTest() { sys.setNow(1000); }
  // Runs the lines after the ready reply; returns the replies they produced.
  Lines run(const Lines& lines) {
    replies.clear();
    for (const auto& l : lines) {
      if (loop.handleLine(l) == CommandLoop::Next::End) ended = true;
    }
    return replies;
  }
  events::sim::SimEventSystem sys;
  Injector inj{sys};
  Lines replies;
  bool ended = false;
  CommandLoop loop{inj, [this](std::string_view r) {
                     replies.emplace_back(r);
                     return true;
                   }};
};

// Catches a ready reply that is missing, late or wrong for either permission answer.
TEST_F(CommandLoopTest, ReadyCarriesThePermission) {
  for (bool trusted : {true, false}) {
    sys.setTrusted(trusted);
    replies.clear();
    EXPECT_EQ(loop.start(), CommandLoop::Next::Continue);
    EXPECT_EQ(replies, Lines{trusted ? R"({"event":"ready","trusted":true})"
                                     : R"({"event":"ready","trusted":false})"});
  }
}

// Catches replies where none is due, or the wrong reply, with the permission present.
TEST_F(CommandLoopTest, RepliesWithPermission) {
  sys.setTrusted(true);
  loop.start();
  const std::pair<const char*, const char*> cases[] = {
      {"", nullptr},
      {" ", R"({"event":"rejected","reason":"malformed"})"},
      {R"({"c":"move","x":"1","y":2})", R"({"event":"rejected","reason":"malformed"})"},
      {R"({"c":"move","x":10})", nullptr},
      {R"({"c":"move","x":10,"y":20})", nullptr},
      {R"({"c":"button","x":1,"y":2,"b":0})", nullptr},
      {R"({"c":"scroll","y":2})", nullptr},
      {R"({"c":"scroll","x":1,"y":2})", nullptr},
      {R"({"c":"key","code":"KeyA"})", nullptr},
      {R"({"c":"key","d":true})", nullptr},
      {R"({"c":"key","code":"F24","d":true})", R"({"event":"rejected","reason":"unmapped-key"})"},
      {R"({"c":"key","code":"keya","d":true})", R"({"event":"rejected","reason":"unmapped-key"})"},
      {R"({"c":"Move"})", R"({"event":"rejected","reason":"unknown-command"})"},
      {R"({"c":""})", R"({"event":"rejected","reason":"unknown-command"})"},
      {R"({"c":"trust"})", R"({"event":"trust","trusted":true})"},
      {R"({"c":"release"})", nullptr},
  };
  for (const auto& [line, reply] : cases)
    EXPECT_EQ(run({line}), reply ? Lines{reply} : Lines{}) << line;
  EXPECT_EQ(sys.events(),
            (Lines{"move 10,20 flags=0x0", "move 1,2 flags=0x0", "scroll w1=0 w2=0 flags=0x0"}));
  EXPECT_FALSE(ended);
}

// Catches input or unknown commands getting through without the permission, or release,
// quit and trust being blocked.
TEST_F(CommandLoopTest, WithoutPermission) {
  sys.setTrusted(true);
  loop.start();
  run({R"({"c":"key","code":"KeyA","d":true})"});
  sys.setTrusted(false);
  EXPECT_EQ(run({R"({"c":"trust"})"}), Lines{R"({"event":"trust","trusted":false})"});
  sys.clearEvents();
  const char* blocked = R"({"event":"blocked","reason":"accessibility"})";
  for (const char* line :
       {R"({"c":"move","x":1,"y":2})", R"({"c":"button","x":1,"y":2,"b":0,"d":true})",
        R"({"c":"scroll","x":1,"y":2,"dy":3})", R"({"c":"key","code":"KeyA","d":true})",
        R"({"c":"key","code":"F24","d":true})", R"({"c":"move"})", R"({"c":"nope"})"})
    EXPECT_EQ(run({line}), Lines{blocked}) << line;
  EXPECT_TRUE(sys.events().empty());
  EXPECT_EQ(run({R"({"c":"release"})"}), Lines{});
  EXPECT_EQ(sys.events(), Lines{"key-up 0 flags=0x0"});
  EXPECT_EQ(run({R"({"c":"quit"})"}), Lines{});
  EXPECT_TRUE(ended);
}

// Catches a gate that asks on every command or never again after the first answer.
TEST_F(CommandLoopTest, GateUsesTheCachedAnswerForTwoSeconds) {
  sys.setTrustAnswers({true, false});
  loop.start();
  const char* move = R"({"c":"move","x":1,"y":1})";
  sys.advance(1.5);
  EXPECT_EQ(run({move}), Lines{});
  EXPECT_EQ(sys.events().size(), 1u);
  sys.advance(0.5);
  EXPECT_EQ(run({move}), Lines{R"({"event":"blocked","reason":"accessibility"})"});
  EXPECT_EQ(sys.trustQueries(), 2);
  sys.advance(1);
  EXPECT_EQ(run({R"({"c":"nope"})"}), Lines{R"({"event":"blocked","reason":"accessibility"})"});
  EXPECT_EQ(sys.trustQueries(), 2);
}

// Catches a quit that leaves keys or buttons down, and a command that skips its sync.
TEST_F(CommandLoopTest, QuitReleasesAndEnds) {
  sys.setTrusted(true);
  loop.start();
  run({R"({"c":"key","code":"AltLeft","d":true})", R"({"c":"button","x":4,"y":5,"b":1,"d":true})"});
  EXPECT_EQ(sys.syncs(), 2);
  sys.clearEvents();
  run({R"({"c":"quit"})"});
  EXPECT_TRUE(ended);
  EXPECT_EQ(sys.events(), (Lines{"center-up n=1 click=1 4,5 flags=0x0", "key-up 58 flags=0x0"}));
}

}  // namespace
}  // namespace tiralo::inject
