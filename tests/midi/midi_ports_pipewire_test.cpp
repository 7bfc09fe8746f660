// The shipped tiralo-midi-ports on a private PipeWire session, seen from outside as other
// software sees it: a MIDI client linked to the source (midi-probe sink) records what arrives
// and when, pw-dump shows the graph, and a JACK client (through pw-jack) lists the ports.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/PwTestSupport.h"

namespace tiralo {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::PwSession;
using testing::wait_until;

const std::string kProgram = std::string(TIRALO_BIN_DIR) + "/tiralo-midi-ports";
const std::string kProbe = std::string(TIRALO_BUILD_DIR) + "/tests/support/midi-probe";
const std::string kJackPorts = std::string(TIRALO_BUILD_DIR) + "/tests/support/jack-ports";

int64_t wall_micros() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return int64_t(tv.tv_sec) * 1000000 + tv.tv_usec;
}

int64_t mono_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

struct Received {
  int64_t ns;
  std::string hex;
};

class MidiPortsPipeWireTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(session_.ok()) << session_.error();
    ASSERT_EQ(access(kProgram.c_str(), X_OK), 0) << kProgram;
    ChildProcess::Options o;
    o.stdinPipe = true;
    ASSERT_TRUE(helper_.start(kProgram, {}, o));
    ASSERT_TRUE(waitOut(helper_, "{\"event\":\"ready\"}\n"));
  }
  void TearDown() override {
    if (sink_.running()) {
      sink_.closeStdin();
      sink_.waitExit(5s);
    }
    if (helper_.running()) {
      helper_.closeStdin();
      helper_.waitExit(10s);
    }
  }

  static std::string text(ChildProcess& c) {
    auto b = c.stdoutBytes();
    return std::string(b.begin(), b.end());
  }
  static bool waitOut(ChildProcess& c, const std::string& expected) {
    return c.waitForStdout(
        [&](const std::vector<uint8_t>& b) {
          return std::string(b.begin(), b.end()).find(expected) != std::string::npos;
        },
        10s);
  }
  void write(const std::string& line) {
    ASSERT_EQ(::write(helper_.stdinFd(), line.data(), line.size()), ssize_t(line.size()));
  }
  // Opens slot 0 as "Keys" and links it to a fresh sink; returns once a message gets through.
  void openAndLink(const std::string& port = "Keys", const std::string& hexName = "4B657973") {
    write("O 0 42 " + hexName + "\n");
    ASSERT_TRUE(waitOut(helper_, "{\"event\":\"opened\",\"slot\":0}\n"));
    ChildProcess::Options o;
    o.stdinPipe = true;
    ASSERT_TRUE(sink_.start(kProbe, {"sink", "tl-sink"}, o));
    ASSERT_TRUE(waitOut(sink_, "READY\n"));
    ASSERT_TRUE(wait_until(
        [&] { return session_.run("pw-link Tiralo:" + port + " tl-sink:input") == 0; }, 5s));
    // Channel pressure as a marker, until the link carries it.
    ASSERT_TRUE(wait_until(
        [&] {
          write("S 0 1 D000\n");
          return !received().empty();
        },
        5s));
    std::this_thread::sleep_for(100ms);
    markers_ = received().size();
  }
  std::vector<Received> received() {
    std::vector<Received> v;
    std::istringstream in(text(sink_));
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string tag, hex;
      int64_t ns = 0;
      if (fields >> tag >> ns >> hex && tag == "EV") v.push_back({ns, hex});
    }
    return v;
  }
  // What arrived after the link markers.
  std::vector<Received> messages() {
    auto all = received();
    return std::vector<Received>(all.begin() + std::min(markers_, all.size()), all.end());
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

  PwSession session_;
  ChildProcess helper_;
  ChildProcess sink_;
  size_t markers_ = 0;
};

// Catches messages lost, reordered, sent at the cycle boundary instead of at their time, or
// scheduled ones sent at once.
TEST_F(MidiPortsPipeWireTest, ReceivedInOrderAtTheirTimes) {
  ASSERT_EQ(session_.run("pw-metadata -n settings 0 clock.force-quantum 1024"), 0);
  openAndLink();
  struct Sent {
    std::string hex;
    int64_t expectNs;  // 0: at once
  };
  std::vector<Sent> sent;
  const int64_t aheads[] = {0, 250'000, 137'000, 250'000, 0, 412'345, 600'000, 5'000'000};
  const char* hexes[] = {"903C64", "903D64", "C005",   "803D00",
                         "E00040", "903E64", "803E00", "B00100"};
  for (int i = 0; i < 8; ++i) {
    const int64_t wall = wall_micros();
    const int64_t mono = mono_ns();
    const bool atOnce = aheads[i] == 0 || aheads[i] > 2'000'000;
    const int64_t time = aheads[i] == 0 ? 1 : wall + aheads[i];
    write("S 0 " + std::to_string(time) + " " + hexes[i] + "\n");
    sent.push_back({hexes[i], atOnce ? 0 : mono + aheads[i] * 1000});
  }
  ASSERT_TRUE(wait_until([&] { return messages().size() >= sent.size(); }, 3s));
  std::this_thread::sleep_for(100ms);
  const auto got = messages();
  // Due order, equal due times in the order sent.
  std::vector<Sent> order = sent;
  std::stable_sort(order.begin(), order.end(),
                   [](const Sent& a, const Sent& b) { return a.expectNs < b.expectNs; });
  ASSERT_EQ(got.size(), order.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].hex, order[i].hex) << i;
    // Within 2 ms of the schedule; at offset 0 of its cycle it would be up to 21 ms early.
    if (order[i].expectNs) {
      EXPECT_NEAR(double(got[i].ns), double(order[i].expectNs), 2e6) << got[i].hex;
    }
  }
}

// Catches a port without links that keeps what fell due and lets it out late once linked.
TEST_F(MidiPortsPipeWireTest, UnlinkedPortDropsWhatFallsDue) {
  write("O 0 0 4B657973\n");
  ASSERT_TRUE(waitOut(helper_, "{\"event\":\"opened\",\"slot\":0}\n"));
  write("S 0 1 903C64\n");
  write("S 0 " + std::to_string(wall_micros() + 100'000) + " 903D64\n");
  std::this_thread::sleep_for(600ms);
  // openAndLink opens slot 0 again (a rename) and links it.
  openAndLink();
  std::this_thread::sleep_for(300ms);
  for (auto& r : received()) {
    EXPECT_NE(r.hex, "903C64");
    EXPECT_NE(r.hex, "903D64");
  }
}

// Catches names missing from the graph, renames that do not reach it, the unique ID lost, and
// a layout that JACK applications do not list as Tiralo:<name>.
TEST_F(MidiPortsPipeWireTest, NamesInTheGraphAndForJack) {
  write("O 0 42 4B657973\nO 1 0 50616473\n");
  ASSERT_TRUE(waitOut(helper_, "{\"event\":\"opened\",\"slot\":1}\n"));
  std::string dump;
  ASSERT_EQ(session_.run("pw-dump", &dump), 0);
  for (const char* needle :
       {"\"node.name\": \"Tiralo\"", "\"media.class\": \"Midi/Source\"",
        "\"format.dsp\": \"8 bit raw midi\"", "\"port.name\": \"Keys\"",
        "\"port.alias\": \"Tiralo:Keys\"", "\"port.name\": \"Pads\"", "\"tiralo.unique-id\": 42"}) {
    EXPECT_NE(dump.find(needle), std::string::npos) << needle;
  }
  std::string jack;
  ASSERT_EQ(session_.run("pw-jack " + kJackPorts, &jack), 0);
  EXPECT_NE(jack.find("Tiralo:Keys\t8 bit raw midi\n"), std::string::npos) << jack;
  EXPECT_NE(jack.find("Tiralo:Pads\t8 bit raw midi\n"), std::string::npos) << jack;

  // Rename Keys to News: no event; the port's own properties change in place, links stay.
  // (Listings built from the registry, pw-link and JACK's port list, keep the name the port
  // was created with on PipeWire 0.3.65.)
  write("O 0 0 4E657773\n");
  EXPECT_TRUE(wait_until(
      [&] {
        dump.clear();  // run() appends
        session_.run("pw-dump", &dump);
        return dump.find("\"port.name\": \"News\"") != std::string::npos &&
               dump.find("\"port.alias\": \"Tiralo:News\"") != std::string::npos &&
               dump.find("\"port.name\": \"Keys\"") == std::string::npos;
      },
      5s));

  EXPECT_EQ(text(helper_),
            "{\"event\":\"ready\"}\n{\"event\":\"opened\",\"slot\":0}\n"
            "{\"event\":\"opened\",\"slot\":1}\n");
}

// Catches a close that lets a pending note out later, or that does not reach the listener
// with sustain off and all notes off on every channel before the port goes.
TEST_F(MidiPortsPipeWireTest, CloseSendsControlChangesAndDropsPending) {
  ASSERT_EQ(session_.run("pw-metadata -n settings 0 clock.force-quantum 2048"), 0);
  openAndLink();
  // One note already handed to the graph's thread (its time is within the hand-over lead),
  // one still in the helper's queue; neither may sound after the close.
  const int64_t noteDue = mono_ns() + 400'000'000;
  write("S 0 " + std::to_string(wall_micros() + 400'000) + " 903C64\n");
  write("S 0 " + std::to_string(wall_micros() + 1'500'000) + " 903D64\n");
  std::this_thread::sleep_for(350ms);
  const int64_t closedAt = mono_ns();
  write("C 0\n");
  ASSERT_TRUE(wait_until([&] { return messages().size() >= 32; }, 3s));
  std::this_thread::sleep_for(1500ms);
  auto got = messages();
  // Only a machine too busy to let this thread close in time lets the first note out, and
  // then at its own time, before the close.
  if (!got.empty() && got.front().hex == "903C64") {
    EXPECT_LT(got.front().ns, closedAt);
    EXPECT_NEAR(double(got.front().ns), double(noteDue), 2e6);
    got.erase(got.begin());
  }
  std::vector<std::string> hexes;
  for (auto& r : got) hexes.push_back(r.hex);
  EXPECT_EQ(hexes, closing());
  std::string dump;
  session_.run("pw-dump", &dump);
  EXPECT_NE(dump.find("\"media.class\": \"Midi/Source\""), std::string::npos);
  EXPECT_EQ(dump.find("\"port.name\": \"Keys\""), std::string::npos);
}

// Catches an end of input that leaves sources open, sends pending messages, or exits non-zero.
TEST_F(MidiPortsPipeWireTest, EndOfInputClosesAllAndExitsZero) {
  openAndLink();
  write("O 3 0 50616473\n");
  ASSERT_TRUE(waitOut(helper_, "{\"event\":\"opened\",\"slot\":3}\n"));
  write("S 0 " + std::to_string(wall_micros() + 1'500'000) + " 903C64\n");
  helper_.closeStdin();
  const auto exit = helper_.waitExit(10s);
  EXPECT_TRUE(exit.exited);
  EXPECT_EQ(exit.code, 0);
  std::this_thread::sleep_for(200ms);
  std::vector<std::string> got;
  for (auto& r : messages()) got.push_back(r.hex);
  EXPECT_EQ(got, closing());
  EXPECT_EQ(helper_.stderrText(), "");
}

// Catches a helper killed without any chance to clean up (SIGKILL while it starts, opens or
// sends) leaving its node or ports in the graph, or a state that stops the next start.
TEST_F(MidiPortsPipeWireTest, KilledAtRandomMomentsLeavesNothingInTheGraph) {
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> killAfterUs(0, 60000);
  auto tiraloNodes = [&] {
    std::string dump;
    session_.run("pw-dump", &dump);
    size_t n = 0;
    for (size_t at = dump.find("\"node.name\": \"Tiralo\""); at != std::string::npos;
         at = dump.find("\"node.name\": \"Tiralo\"", at + 1)) {
      ++n;
    }
    return n;
  };
  // The fixture's helper ends first: every node counted below is one a killed helper left.
  helper_.closeStdin();
  ASSERT_TRUE(helper_.waitExit(10s).exited);
  ASSERT_TRUE(wait_until([&] { return tiraloNodes() == 0; }, 5s));
  ChildProcess::Options o;
  o.stdinPipe = true;
  for (int round = 0; round < 20; ++round) {
    ChildProcess c;
    ASSERT_TRUE(c.start(kProgram, {}, o));
    // Opens and sends on four slots, written ahead so the kill can land anywhere among them.
    std::string lines;
    for (int slot = 0; slot < 4; ++slot) {
      lines += "O " + std::to_string(slot) + " 0 4B657973" + std::to_string(30 + slot) + "\n";
      lines += "S " + std::to_string(slot) + " 1 903C64\n";
      lines +=
          "S " + std::to_string(slot) + " " + std::to_string(wall_micros() + 500'000) + " 803C00\n";
    }
    (void)::write(c.stdinFd(), lines.data(), lines.size());
    std::this_thread::sleep_for(std::chrono::microseconds(killAfterUs(rng)));
    c.signal(SIGKILL);
    const auto exit = c.waitExit(10s);
    ASSERT_TRUE(exit.signaled) << "round " << round;
    EXPECT_TRUE(wait_until([&] { return tiraloNodes() == 0; }, 5s)) << "round " << round;
  }
  ChildProcess next;
  ASSERT_TRUE(next.start(kProgram, {}, o));
  ASSERT_TRUE(waitOut(next, "{\"event\":\"ready\"}\n"));
  const std::string open = "O 0 42 4B657973\n";
  ASSERT_EQ(::write(next.stdinFd(), open.data(), open.size()), ssize_t(open.size()));
  ASSERT_TRUE(waitOut(next, "{\"event\":\"opened\",\"slot\":0}\n"));
  std::string dump;
  ASSERT_EQ(session_.run("pw-dump", &dump), 0);
  EXPECT_EQ(tiraloNodes(), 1u);
  EXPECT_NE(dump.find("\"port.alias\": \"Tiralo:Keys\""), std::string::npos);
  next.closeStdin();
  const auto exit = next.waitExit(10s);
  EXPECT_TRUE(exit.exited);
  EXPECT_EQ(exit.code, 0);
  EXPECT_TRUE(wait_until([&] { return tiraloNodes() == 0; }, 5s));
  EXPECT_EQ(next.stderrText(), "");
}

// Catches a helper that hangs, crashes or reports success when the server goes away under
// it: opens fail with the platform's status, the end of input still ends it with 0.
TEST_F(MidiPortsPipeWireTest, ServerGoneMidRun) {
  write("O 0 0 4B657973\n");
  ASSERT_TRUE(waitOut(helper_, "{\"event\":\"opened\",\"slot\":0}\n"));
  std::ifstream pgids(session_.dir() + "/pw-session.pgids");
  pid_t daemon = 0;
  ASSERT_TRUE(pgids >> daemon);  // the first group is the daemon's
  ASSERT_EQ(kill(-daemon, SIGKILL), 0);
  std::this_thread::sleep_for(300ms);
  write("S 0 1 903C64\nO 2 0 50616473\nC 0\n");
  ASSERT_TRUE(waitOut(helper_, "{\"event\":\"open-failed\",\"slot\":2}\n"));
  helper_.closeStdin();
  const auto exit = helper_.waitExit(10s);
  EXPECT_TRUE(exit.exited);
  EXPECT_EQ(exit.code, 0);
  EXPECT_EQ(text(helper_),
            "{\"event\":\"ready\"}\n{\"event\":\"opened\",\"slot\":0}\n"
            "{\"event\":\"open-failed\",\"slot\":2}\n");
  EXPECT_EQ(helper_.stderrText().rfind("[MIDI] could not create port in slot 2 (status -", 0), 0u)
      << helper_.stderrText();
}

// Catches a missing server not ending start-up with the documented message and status.
TEST(MidiPortsNoServer, CouldNotCreateTheClient) {
  char dir[] = "/tmp/tiralo-nopw-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  ChildProcess child(
      kProgram, {},
      {std::string("XDG_RUNTIME_DIR=") + dir, std::string("PIPEWIRE_RUNTIME_DIR=") + dir},
      {"PIPEWIRE_REMOTE"});
  const auto exit = child.waitExit(10s);
  rmdir(dir);
  EXPECT_TRUE(exit.exited);
  EXPECT_EQ(exit.code, 1);
  EXPECT_EQ(child.stderrText(), "[MIDI] could not create the CoreMIDI client\n");
  EXPECT_TRUE(child.stdoutBytes().empty());
}

}  // namespace
}  // namespace tiralo
