// The stand-in build of tiralo-input-inject run as the host application runs it: commands
// on a pipe, replies read byte for byte, the posted events read from the stand-in's log.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/ChildProcess.h"

namespace {

using namespace std::chrono_literals;
using tiralo::testing::ChildProcess;
using Lines = std::vector<std::string>;

const std::string kProgram = std::string(TIRALO_SIM_DIR) + "/tiralo-input-inject";

class InjectProcess {
 public:
  explicit InjectProcess(const std::string& trusted) {
    char dir[] = "/tmp/tiralo-inject-XXXXXX";
    dir_ = mkdtemp(dir);
    log_ = dir_ + "/events.log";
    scenario_ = dir_ + "/scenario.json";
    std::ofstream(scenario_) << R"({"trusted":)" << trusted << R"(,"eventLog":")" << log_ << "\"}";
    ChildProcess::Options options;
    options.env = {"TIRALO_SIM_SCENARIO=" + scenario_};
    options.stdinPipe = true;
    started_ = child.start(kProgram, {}, options);
  }
  ~InjectProcess() {
    child.waitExit(5s);
    std::remove(log_.c_str());
    std::remove(scenario_.c_str());
    rmdir(dir_.c_str());
  }
  bool started() const { return started_; }
  void send(const std::string& text) {
    ASSERT_EQ(write(child.stdinFd(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  std::string out() {
    const auto b = child.stdoutBytes();
    return std::string(b.begin(), b.end());
  }
  // Waits until standard output holds exactly the given text (or the timeout passes).
  std::string waitOut(const std::string& expected) {
    child.waitForStdout([&](const std::vector<uint8_t>& b) { return b.size() >= expected.size(); },
                        5s);
    return out();
  }
  Lines events() {
    std::ifstream in(log_);
    Lines lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
  ChildProcess child;

 private:
  std::string dir_, log_, scenario_;
  bool started_ = false;
};

const std::string kReadyTrue = "{\"event\":\"ready\",\"trusted\":true}\n";
const std::string kReadyFalse = "{\"event\":\"ready\",\"trusted\":false}\n";

// Catches wrong reply bytes, line-end handling (CRLF, spaces-only, empty), or output
// beyond what the host expects.
TEST(InputInjectProgram, RepliesByteForByte) {
  InjectProcess p("true");
  ASSERT_TRUE(p.started());
  EXPECT_EQ(p.waitOut(kReadyTrue), kReadyTrue);  // before any command
  p.send("\n\r\n  \r\n{\"c\":\"move\",\"x\":10}\n{\"c\":\"key\",\"code\":\"F24\",\"d\":true}\r\n");
  p.send("{\"c\":\"hop\"}\n{\"c\":\"trust\"}\n{\"c\":\"move\",\"x\":\"1\",\"y\":2}\n");
  const std::string expected = kReadyTrue + "{\"event\":\"rejected\",\"reason\":\"malformed\"}\n" +
                               "{\"event\":\"rejected\",\"reason\":\"unmapped-key\"}\n" +
                               "{\"event\":\"rejected\",\"reason\":\"unknown-command\"}\n" +
                               "{\"event\":\"trust\",\"trusted\":true}\n" +
                               "{\"event\":\"rejected\",\"reason\":\"malformed\"}\n";
  EXPECT_EQ(p.waitOut(expected), expected);
  p.child.closeStdin();
  const auto exit = p.child.waitExit(5s);
  EXPECT_TRUE(exit.exited);
  EXPECT_EQ(exit.code, 0);
  EXPECT_EQ(p.out(), expected);
  EXPECT_TRUE(p.events().empty());
}

// Catches input commands going through without the permission, or release/quit replying.
TEST(InputInjectProgram, UntrustedIsBlocked) {
  InjectProcess p("false");
  ASSERT_TRUE(p.started());
  p.send(
      "{\"c\":\"move\",\"x\":1,\"y\":2}\n{\"c\":\"release\"}\n{\"c\":\"hop\"}\n{\"c\":\"quit\"}\n");
  const auto exit = p.child.waitExit(5s);
  EXPECT_EQ(exit.code, 0);
  EXPECT_EQ(p.out(), kReadyFalse + "{\"event\":\"blocked\",\"reason\":\"accessibility\"}\n" +
                         "{\"event\":\"blocked\",\"reason\":\"accessibility\"}\n");
  EXPECT_TRUE(p.events().empty());
}

// Catches an ending that leaves a key or button down, or an exit status other than 0: quit
// (and nothing read after it), end of input (with a last line lacking its line feed), each
// termination signal while blocked reading, and a host that stopped reading replies.
TEST(InputInjectProgram, EveryEndingReleasesHeldInput) {
  const std::string hold =
      "{\"c\":\"key\",\"code\":\"ShiftLeft\",\"d\":true}\n"
      "{\"c\":\"button\",\"x\":7,\"y\":8,\"b\":2,\"d\":true}\n";
  const Lines held = {"key-down 56 flags=0x20000", "right-down n=2 click=1 7,8 flags=0x20000"};
  const Lines released = {"key-down 56 flags=0x20000", "right-down n=2 click=1 7,8 flags=0x20000",
                          "right-up n=2 click=1 7,8 flags=0x0", "key-up 56 flags=0x0"};
  struct Ending {
    const char* name;
    std::function<void(InjectProcess&)> end;
  } endings[] = {
      {"quit",
       [](InjectProcess& p) { p.send("{\"c\":\"quit\"}\n{\"c\":\"move\",\"x\":1,\"y\":1}\n"); }},
      {"end of input",
       [](InjectProcess& p) {
         p.send("{\"c\":\"move\",\"x\":7,\"y\":8}");
         p.child.closeStdin();
       }},
      {"SIGTERM", [](InjectProcess& p) { p.child.signal(SIGTERM); }},
      {"SIGINT", [](InjectProcess& p) { p.child.signal(SIGINT); }},
      {"SIGHUP", [](InjectProcess& p) { p.child.signal(SIGHUP); }},
      {"closed output",
       [](InjectProcess& p) {
         p.child.closeStdout();
         p.send("{\"c\":\"hop\"}\n");
       }},
  };
  for (const auto& e : endings) {
    SCOPED_TRACE(e.name);
    InjectProcess p("true");
    ASSERT_TRUE(p.started());
    p.send(hold);
    for (int i = 0; i < 200 && p.events().size() < held.size(); ++i)
      std::this_thread::sleep_for(10ms);
    ASSERT_EQ(p.events(), held);
    e.end(p);
    const auto exit = p.child.waitExit(5s);
    EXPECT_TRUE(exit.exited);
    EXPECT_EQ(exit.code, 0);
    Lines expected = released;
    if (std::string(e.name) == "end of input")
      expected.insert(expected.begin() + 2, "right-drag n=2 7,8 flags=0x20000");
    EXPECT_EQ(p.events(), expected);
  }
}

// Catches a helper that cannot be stopped while it waits to write a reply the host does not
// read (a full pipe), or that ends then without letting go.
TEST(InputInjectProgram, SignalWhileAReplyWaitsForRoom) {
  InjectProcess p("true");
  ASSERT_TRUE(p.started());
  p.waitOut(kReadyTrue);
  p.child.pauseStdout();
  p.send("{\"c\":\"key\",\"code\":\"KeyW\",\"d\":true}\n");
  std::string lines;
  for (int i = 0; i < 4000; ++i) lines += "{\"c\":\"hop\"}\n";  // about 190 KB of replies
  std::thread writer([&] { p.send(lines); });
  std::this_thread::sleep_for(300ms);
  const auto signalled = std::chrono::steady_clock::now();
  p.child.signal(SIGTERM);
  for (int i = 0; i < 500 && !p.child.reap(); ++i) std::this_thread::sleep_for(10ms);
  p.child.closeStdout();  // only now, so that a failed write cannot be what ended it
  const auto exit = p.child.waitExit(5s);
  p.child.closeStdin();
  writer.join();
  EXPECT_TRUE(exit.exited);
  EXPECT_EQ(exit.code, 0);
  EXPECT_LT(exit.at - signalled, 1s);
  EXPECT_EQ(p.events(), (Lines{"key-down 13 flags=0x0", "key-up 13 flags=0x0"}));
}

// Catches a helper that hangs or writes its replies into a descriptor of its own when the
// host started it with standard output closed.
TEST(InputInjectProgram, ClosedStandardOutputAtStart) {
  char dir[] = "/tmp/tiralo-inject-XXXXXX";
  const std::string d = mkdtemp(dir);
  const std::string scenario = d + "/scenario.json", log = d + "/events.log";
  std::ofstream(scenario) << R"({"trusted":true,"eventLog":")" << log << "\"}";
  const std::string command =
      "printf '%s\\n%s\\n' '{\"c\":\"hop\"}' "
      "'{\"c\":\"key\",\"code\":\"KeyA\",\"d\":true}' | "
      "TIRALO_SIM_SCENARIO=" +
      scenario + " timeout 5 " + kProgram + " >&-";
  const int status = std::system(command.c_str());
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);  // timeout would give 124
  std::ifstream in(log);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "key-down 0 flags=0x0\nkey-up 0 flags=0x0\n");
  std::remove(scenario.c_str());
  std::remove(log.c_str());
  rmdir(d.c_str());
}

}  // namespace
