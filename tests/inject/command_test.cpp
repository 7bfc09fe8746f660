#include "inject/Command.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace tiralo::inject {
namespace {

// Catches lines accepted although a value has the wrong type or the line is no command.
TEST(DecodeCommand, MalformedLines) {
  const char* lines[] = {
      "   ",                                        // spaces only
      "{",                                          // not JSON
      "[1,2]",                                      // not an object
      "\"move\"",                                   // not an object
      "{}",                                         // no "c"
      R"({"c":null})",                              // null "c" is absent
      R"({"c":5})",                                 // "c" not a string
      R"({"c":"move","x":"1","y":2})",              // string for a number
      R"({"c":"move","x":1,"y":true})",             // boolean for a number
      R"({"c":"button","b":1.5})",                  // fraction for an integer
      R"({"c":"button","b":"1"})",                  // string for an integer
      R"({"c":"button","b":1e19})",                 // beyond int64
      R"({"c":"button","b":9223372036854775808})",  // 2^63 as an unsigned integer
      R"({"c":"button","d":1})",                    // number for a boolean
      R"({"c":"button","d":"true"})",               // string for a boolean
      R"({"c":"scroll","dx":[1]})",                 // array for a number
      R"({"c":"scroll","dy":{}})",                  // object for a number
      R"({"c":"key","code":65})",                   // number for a string
      R"({"c":"move","x":1e400,"y":0})",            // beyond the double range
      R"({"c":"quit"} x)",                          // trailing text
      "{\"c\":\"key\",\"code\":\"\xff\"}",          // invalid UTF-8
  };
  for (const char* line : lines) EXPECT_FALSE(decodeCommand(line).has_value()) << line;
}

// Catches accepted forms being rejected or their values read wrongly.
TEST(DecodeCommand, AcceptedForms) {
  auto cmd = decodeCommand(
      R"({"c":"button","x":10,"y":-2.5,"b":2,"d":true,"dx":1e2,"dy":-0.5,"code":"KeyA","zz":[1]})");
  ASSERT_TRUE(cmd);
  EXPECT_EQ(cmd->c, "button");
  EXPECT_EQ(cmd->x, 10.0);
  EXPECT_EQ(cmd->y, -2.5);
  EXPECT_EQ(cmd->b, 2);
  EXPECT_EQ(cmd->d, true);
  EXPECT_EQ(cmd->dx, 100.0);
  EXPECT_EQ(cmd->dy, -0.5);
  EXPECT_EQ(cmd->code, "KeyA");

  // Whole numbers written as fractions or exponents are integers; the extremes fit.
  struct Case {
    const char* line;
    int64_t b;
  } cases[] = {{R"({"c":"b","b":3.0})", 3},
               {R"({"c":"b","b":3e0})", 3},
               {R"({"c":"b","b":-1})", -1},
               {R"({"c":"b","b":-0.0})", 0},
               {R"({"c":"b","b":9223372036854775807})", INT64_MAX},
               {R"({"c":"b","b":-9223372036854775808})", INT64_MIN}};
  for (const auto& c : cases) {
    const auto got = decodeCommand(c.line);
    ASSERT_TRUE(got) << c.line;
    EXPECT_EQ(got->b, c.b) << c.line;
  }
}

// Catches null values being taken as present (or as a type error).
TEST(DecodeCommand, NullIsAbsent) {
  const auto cmd = decodeCommand(
      R"({"c":"key","x":null,"y":null,"b":null,"d":null,"dx":null,"dy":null,"code":null})");
  ASSERT_TRUE(cmd);
  EXPECT_FALSE(cmd->x || cmd->y || cmd->b || cmd->d || cmd->dx || cmd->dy || cmd->code);
}

// Catches replies whose bytes drift from compact JSON with sorted keys.
TEST(Replies, CompactSortedJson) {
  const std::string replies[] = {readyReply(true),
                                 readyReply(false),
                                 trustReply(true),
                                 trustReply(false),
                                 std::string(kMalformedReply),
                                 std::string(kBlockedReply),
                                 std::string(kUnknownCommandReply),
                                 std::string(kUnmappedKeyReply)};
  for (const auto& r : replies) {
    // nlohmann keeps object keys sorted and dumps without spaces: the reference form.
    EXPECT_EQ(nlohmann::json::parse(r).dump(), r);
  }
  EXPECT_EQ(readyReply(true), R"({"event":"ready","trusted":true})");
  EXPECT_EQ(trustReply(false), R"({"event":"trust","trusted":false})");
  EXPECT_EQ(kBlockedReply, R"({"event":"blocked","reason":"accessibility"})");
}

}  // namespace
}  // namespace tiralo::inject
