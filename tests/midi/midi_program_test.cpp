// The stand-in tiralo-midi-ports run as the host application runs it: commands on standard
// input, exact events on standard output and messages on standard error, exit statuses, and
// what reached the sources (the stand-in's operation log).
#include <gtest/gtest.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/ChildProcess.h"

namespace tiralo {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;

const std::string kProgram = std::string(TIRALO_SIM_DIR) + "/tiralo-midi-ports";

int64_t wall_micros() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return int64_t(tv.tv_sec) * 1000000 + tv.tv_usec;
}

class MidiProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tiralo-midi-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    log_ = dir_ + "/ops.jsonl";
  }
  void TearDown() override {
    std::remove(log_.c_str());
    std::remove((dir_ + "/scenario.json").c_str());
    rmdir(dir_.c_str());
  }
  void start(nlohmann::json midi = nlohmann::json::object()) {
    midi["log"] = log_;
    const std::string scenario = dir_ + "/scenario.json";
    std::ofstream(scenario) << nlohmann::json{{"midi", midi}}.dump();
    ChildProcess::Options o;
    o.env = {"TIRALO_SIM_SCENARIO=" + scenario};
    o.stdinPipe = true;
    ASSERT_TRUE(child_.start(kProgram, {"ignored", "arguments"}, o));
  }
  void write(const std::string& text) {
    ASSERT_EQ(::write(child_.stdinFd(), text.data(), text.size()), ssize_t(text.size()));
  }
  std::string out() {
    auto b = child_.stdoutBytes();
    return std::string(b.begin(), b.end());
  }
  bool waitOut(const std::string& expected) {
    return child_.waitForStdout(
        [&](const std::vector<uint8_t>& b) {
          return std::string(b.begin(), b.end()).size() >= expected.size();
        },
        5s);
  }
  std::vector<nlohmann::json> ops() {
    std::vector<nlohmann::json> v;
    std::ifstream in(log_);
    std::string line;
    while (std::getline(in, line)) v.push_back(nlohmann::json::parse(line));
    return v;
  }
  std::vector<std::string> emitted() {
    std::vector<std::string> v;
    for (auto& op : ops())
      if (op["op"] == "emit") v.push_back(op["bytes"]);
    return v;
  }
  bool waitEmits(size_t n) {
    for (int i = 0; i < 500; ++i) {
      if (emitted().size() >= n) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  static std::vector<std::string> closing() {
    std::vector<std::string> v;
    const char* hex = "0123456789ABCDEF";
    for (int ch = 0; ch < 16; ++ch) {
      v.push_back(std::string("B") + hex[ch] + "4000");
      v.push_back(std::string("B") + hex[ch] + "7B00");
    }
    return v;
  }

  std::string dir_, log_;
  ChildProcess child_;
};

// Catches wrong event bytes, events for renames, lines off the grammar that do something,
// long lines that leak into the next one, and a close or end of input that forgets notes off.
TEST_F(MidiProgramTest, SessionAsTheHostSeesIt) {
  start();
  ASSERT_TRUE(waitOut("{\"event\":\"ready\"}\n"));
  EXPECT_EQ(out(), "{\"event\":\"ready\"}\n");
  write("O 2 0 4B657973\n");
  write("O 2 0 4E657773\r\n");  // rename, CR LF
  write("C 9\nC -1\nC 3\rO 1 0 0A\nS 2 0 903C64\nS 2 1700000000000000 F8\n");
  write(std::string(600, 'O') + "\n");
  write("S 2 1700000000000000 903C\nS 2 1700000000000000 C005\n");  // only the program change
  write("S 2 123 903C64\n");
  ASSERT_TRUE(waitEmits(2));
  write("S 2 " + std::to_string(wall_micros() + 1'500'000) + " 903D64\n");  // pending at close
  write("C 2\n");
  write("O 4 77 50616473\n");
  write("S 4 " + std::to_string(wall_micros() + 1'500'000) + " 903E64\n");  // pending at the end
  child_.closeStdin();
  const auto exit = child_.waitExit(10s);
  EXPECT_TRUE(exit.exited);
  EXPECT_EQ(exit.code, 0);
  EXPECT_EQ(out(),
            "{\"event\":\"ready\"}\n{\"event\":\"opened\",\"slot\":2}\n"
            "{\"event\":\"opened\",\"slot\":4}\n");
  EXPECT_EQ(child_.stderrText(), "");
  std::vector<std::string> expected = {"C005", "903C64"};
  for (auto& cc : closing()) expected.push_back(cc);  // C 2
  for (auto& cc : closing()) expected.push_back(cc);  // end of input closes slot 4
  EXPECT_EQ(emitted(), expected);
  std::vector<std::string> names;
  for (auto& op : ops()) {
    if (op["op"] == "create" || op["op"] == "rename")
      names.push_back(op["op"].get<std::string>() + " " + op["name"].get<std::string>());
    if (op["op"] == "unique-id")
      names.push_back("unique-id " + std::to_string(op["uniqueId"].get<int>()));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"create Keys", "rename News", "create Pads",
                                             "unique-id 77"}));
}

// Catches a scheduled message that goes out early or is held far too long.
TEST_F(MidiProgramTest, ScheduledMessageGoesOutAtItsTime) {
  start();
  ASSERT_TRUE(waitOut("{\"event\":\"ready\"}\n"));
  write("O 0 0 4B657973\n");
  const int64_t due = wall_micros() + 1'000'000;
  write("S 0 " + std::to_string(due) + " 903C64\n");
  ASSERT_TRUE(waitEmits(1));
  const auto op = ops().back();
  EXPECT_EQ(op["bytes"], "903C64");
  EXPECT_GE(op["atWall"].get<int64_t>(), due - 2000);  // the clocks are read apart
  EXPECT_LT(op["atWall"].get<int64_t>(), due + 500'000);
  child_.closeStdin();
  EXPECT_EQ(child_.waitExit(10s).code, 0);
}

// Catches start-up failures reported with the wrong words, the wrong status or a ready event.
TEST_F(MidiProgramTest, StartupFailuresExitOne) {
  const std::pair<nlohmann::json, std::string> cases[] = {
      {{{"clientStatus", -304}}, "[MIDI] could not create the CoreMIDI client\n"},
      {{{"threadStatus", 11}}, "[MIDI] could not start the player thread\n"},
  };
  for (const auto& [midi, message] : cases) {
    ChildProcess child;
    const std::string scenario = dir_ + "/scenario.json";
    nlohmann::json m = midi;
    std::ofstream(scenario) << nlohmann::json{{"midi", m}}.dump();
    ChildProcess::Options o;
    o.env = {"TIRALO_SIM_SCENARIO=" + scenario};
    o.stdinPipe = true;
    ASSERT_TRUE(child.start(kProgram, {}, o));
    const auto exit = child.waitExit(10s);
    EXPECT_TRUE(exit.exited);
    EXPECT_EQ(exit.code, 1) << message;
    EXPECT_EQ(child.stderrText(), message);
    EXPECT_TRUE(child.stdoutBytes().empty());
  }
}

// Catches a stand-in scenario status that is not an int being converted anyway (a float
// beyond the int range does not convert at all) instead of refused with the place named.
TEST_F(MidiProgramTest, ScenarioStatusesMustBeInts) {
  const std::string prefix = "[MIDI] Cannot load the stand-in scenario: ";
  const std::pair<const char*, std::string> cases[] = {
      {R"({"createFailures": {"Bart": 2.2e41}})",
       prefix + "midi.createFailures.Bart: expected a status (an integer)\n"},
      {R"({"createFailures": {"Bad": -2147483649}})",
       prefix + "midi.createFailures.Bad: status out of 32-bit range\n"},
      {R"({"clientStatus": 4294967296})", prefix + "midi.clientStatus: status out of 32-bit range\n"},
      {R"({"threadStatus": "x"})", prefix + "midi.threadStatus: expected a status (an integer)\n"},
      {R"({"threadStatus": 1.5})", prefix + "midi.threadStatus: expected a status (an integer)\n"},
      // The ends of the range are statuses like any other.
      {R"({"clientStatus": -2147483648})", "[MIDI] could not create the CoreMIDI client\n"},
      {R"({"threadStatus": 2147483647})", "[MIDI] could not start the player thread\n"},
  };
  for (const auto& [midi, message] : cases) {
    SCOPED_TRACE(midi);
    ChildProcess child;
    const std::string scenario = dir_ + "/scenario.json";
    std::ofstream(scenario) << std::string(R"({"midi": )") + midi + "}";
    ChildProcess::Options o;
    o.env = {"TIRALO_SIM_SCENARIO=" + scenario};
    o.stdinPipe = true;
    ASSERT_TRUE(child.start(kProgram, {}, o));
    child.closeStdin();
    const auto exit = child.waitExit(10s);
    EXPECT_TRUE(exit.exited);
    EXPECT_EQ(exit.code, 1);
    EXPECT_EQ(child.stderrText(), message);
    EXPECT_TRUE(child.stdoutBytes().empty());
  }
}

// Catches a reader gone away killing the helper (SIGPIPE) instead of it running on to the end
// of input with its sources closed properly.
TEST_F(MidiProgramTest, ClosedOutputIsNotFatal) {
  start();
  ASSERT_TRUE(waitOut("{\"event\":\"ready\"}\n"));
  child_.closeStdout();
  write("O 0 0 4B657973\nS 0 1 903C64\n");
  ASSERT_TRUE(waitEmits(1));
  child_.closeStdin();
  const auto exit = child_.waitExit(10s);
  EXPECT_TRUE(exit.exited);
  EXPECT_EQ(exit.code, 0);
  EXPECT_EQ(emitted().size(), 33u);
}

}  // namespace
}  // namespace tiralo
