// The shipped ratectl on a private PipeWire session: virtual nodes listed, hot-plugging,
// rate and default changes seen by the watch, a rate change visible in the next listing,
// and the answer when no PipeWire runs at all. A session that cannot start fails the test.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/devices/ChildRunner.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/PwTestSupport.h"

using tiralo::test::Child;
using tiralo::test::ChildResult;
using tiralo::test::run_child;
using tiralo::testing::ChildProcess;
using tiralo::testing::PwSession;
using tiralo::testing::ToneNode;
using tiralo::testing::ToneSpec;
using tiralo::testing::wait_until;
using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

namespace {

const std::string kRatectl = std::string(TIRALO_BIN_DIR) + "/ratectl";

ChildResult ratectl(std::vector<std::string> args, const Child::Env& env = {}) {
  args.insert(args.begin(), kRatectl);
  return run_child(args, env, 30000);
}

std::string event(const char* reason) {
  return std::string("{\"event\": \"device-changed\", \"reason\": \"") + reason + "\"}";
}

// The device object whose uid is given, or null.
json find_device(const json& list, const std::string& uid) {
  for (const auto& d : list)
    if (d.value("uid", "") == uid) return d;
  return nullptr;
}

json list_devices() {
  ChildResult r = ratectl({"devices"});
  if (r.exitCode != 0) return json::array();
  json doc = json::parse(r.out, nullptr, false);
  return doc.is_discarded() ? json::array() : doc;
}

// Reads watch lines until the wanted one; false when it does not come in time.
bool await_line(Child& c, const std::string& wanted, std::vector<std::string>* seen = nullptr,
                std::chrono::milliseconds limit = 15s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::string line;
  while (std::chrono::steady_clock::now() < deadline) {
    int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(
                       deadline - std::chrono::steady_clock::now())
                       .count());
    if (!c.readLine(line, left > 0 ? left : 1)) return false;
    if (seen) seen->push_back(line);
    if (line == wanted) return true;
  }
  return false;
}

class RatectlPipeWire : public ::testing::Test {
 protected:
  void SetUp() override {
    session_ = std::make_unique<PwSession>();
    ASSERT_TRUE(session_->ok()) << "private PipeWire session: " << session_->error();
  }
  std::unique_ptr<PwSession> session_;
};

// Catches nodes missing from the list, sources and sinks counted on the wrong side,
// names not escaped, keys out of order, a rate that is not a whole number, the volume set
// on another device than the default input.
TEST_F(RatectlPipeWire, DevicesListsVirtualNodes) {
  ToneNode src({"tiralo-ratectl-src", "Rate \"Test\" Source", 2, {"0:440:0.5"}, {}});
  ToneNode sink({"tiralo-ratectl-sink", "Rate Test Sink", 2, {}, {"--sink"}});
  ASSERT_TRUE(src.ready());
  ASSERT_TRUE(sink.ready());
  ASSERT_TRUE(wait_until(
      [] {
        json list = list_devices();
        return !find_device(list, "tiralo-ratectl-src").is_null() &&
               !find_device(list, "tiralo-ratectl-sink").is_null();
      },
      10s));

  ChildResult r = ratectl({"devices"});
  ASSERT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.err, "");
  // Exact escaping, as bytes.
  EXPECT_NE(r.out.find("\"name\": \"Rate \\\"Test\\\" Source\", \"uid\": \"tiralo-ratectl-src\""),
            std::string::npos)
      << r.out;
  // One device per line, two spaces in, the document framed by [ and ].
  EXPECT_EQ(r.out.rfind("[\n", 0), 0u);
  EXPECT_TRUE(r.out.size() >= 2 && r.out.compare(r.out.size() - 2, 2, "]\n") == 0);
  std::regex line(R"(  \{"id": \d+, "name": ".*", "uid": ".*", "inputChannels": \d+, )"
                  R"("outputChannels": \d+, "sampleRate": \d+, "defaultInput": (true|false), )"
                  R"("defaultOutput": (true|false), "inputChannelNames": \[.*\], )"
                  R"("outputChannelNames": \[.*\]\},?)");
  size_t start = 2, lines = 0;
  for (size_t nl; (nl = r.out.find('\n', start)) != std::string::npos && nl + 2 < r.out.size();
       start = nl + 1, ++lines) {
    EXPECT_TRUE(std::regex_match(r.out.substr(start, nl - start), line))
        << r.out.substr(start, nl - start);
  }
  json list = json::parse(r.out);
  EXPECT_EQ(lines, list.size());

  json s = find_device(list, "tiralo-ratectl-src");
  EXPECT_EQ(s["name"], "Rate \"Test\" Source");
  EXPECT_EQ(s["inputChannels"], 2);
  EXPECT_EQ(s["outputChannels"], 0);
  EXPECT_EQ(s["inputChannelNames"].size(), 2u);
  EXPECT_EQ(s["outputChannelNames"], json::array());
  EXPECT_GT(s["sampleRate"].get<double>(), 0);
  json k = find_device(list, "tiralo-ratectl-sink");
  EXPECT_EQ(k["name"], "Rate Test Sink");
  EXPECT_EQ(k["inputChannels"], 0);
  EXPECT_EQ(k["outputChannels"], 2);
  EXPECT_EQ(k["outputChannelNames"].size(), 2u);
  EXPECT_NE(s["id"], k["id"]);

  // The only source is the default input; its volume is the one set.
  ASSERT_TRUE(wait_until(
      [] { return find_device(list_devices(), "tiralo-ratectl-src")["defaultInput"] == true; },
      10s));
  std::string id = std::to_string(s["id"].get<unsigned>());
  ChildResult v = ratectl({"volume", "0.4"});
  EXPECT_EQ(v.out, "Set input device " + id + " volume to 0.40 (status: 0)\n");
  EXPECT_EQ(v.exitCode, 0);
}

// Catches a watch that misses a node plugged in after it started, or whose listeners do not
// reach that node (no rate line after the graph rate changes under it, no channels line
// after it renegotiates its layout).
TEST_F(RatectlPipeWire, WatchSeesNewNodeAndItsChanges) {
  // Only the node plugged in below is a device: a rate line can only come from it.
  ASSERT_EQ(list_devices(), json::array());
  Child w({kRatectl, "watch"}, {});
  std::string line;
  ASSERT_TRUE(w.readLine(line, 15000));
  ASSERT_EQ(line, "{\"status\": \"watching\"}");

  ToneNode src({"tiralo-ratectl-hotplug", "Hotplug Source", 2, {"0:440:0.5"}, {"--relayout", "4"}});
  ASSERT_TRUE(src.ready());
  std::vector<std::string> seen;
  ASSERT_TRUE(await_line(w, event("devices"), &seen)) << ::testing::PrintToString(seen);

  int rc = session_->run("pw-metadata -n settings 0 clock.force-rate 44100 >/dev/null");
  ASSERT_EQ(rc, 0);
  EXPECT_TRUE(await_line(w, event("rate"), &seen)) << ::testing::PrintToString(seen);

  // Four channels instead of two; the new layout is negotiated when the node next runs.
  ASSERT_EQ(kill(src.pid(), SIGUSR1), 0);
  session_->run("timeout 1 pw-record --target tiralo-ratectl-hotplug --channels 4 /dev/null");
  EXPECT_TRUE(await_line(w, event("channels"), &seen)) << ::testing::PrintToString(seen);
  w.signal(SIGTERM);
  ChildResult r = w.finish(15000);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(find_device(list_devices(), "tiralo-ratectl-hotplug")["inputChannels"], 4);
}

// Catches a change reported but not made, the old rate misread, name matching that minds
// case, and a listing that does not show the new rate.
TEST_F(RatectlPipeWire, RateChangeShowsInNextListing) {
  ToneNode src({"tiralo-ratectl-rate", "Rate Test Source", 2, {"0:440:0.5"}, {}});
  ASSERT_TRUE(src.ready());
  ASSERT_TRUE(wait_until(
      [] { return !find_device(list_devices(), "tiralo-ratectl-rate").is_null(); }, 10s));
  double before = find_device(list_devices(), "tiralo-ratectl-rate")["sampleRate"].get<double>();
  double target = before == 44100 ? 96000 : 44100;

  ChildResult r = ratectl({std::to_string(int(target)), "rATE tEST"});
  char expected[200];
  std::snprintf(expected, sizeof expected, "from %.0f Hz to %.0f Hz\n", before, target);
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_TRUE(std::regex_match(r.out, std::regex(R"(Set 'Rate Test Source' \(ID \d+\) .*\n)")))
      << r.out;
  EXPECT_NE(r.out.find(expected), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "");

  EXPECT_TRUE(wait_until(
      [&] {
        return find_device(list_devices(), "tiralo-ratectl-rate")["sampleRate"] == int(target);
      },
      10s));

  ChildResult none = ratectl({"48000", "no such device"});
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.exitCode, 1);
}

// Catches a default-device change not reported by the watch.
TEST_F(RatectlPipeWire, WatchReportsDefaultChange) {
  ToneNode a({"tiralo-ratectl-sink-a", "Sink A", 2, {}, {"--sink"}});
  ToneNode b({"tiralo-ratectl-sink-b", "Sink B", 2, {}, {"--sink"}});
  ASSERT_TRUE(a.ready());
  ASSERT_TRUE(b.ready());
  // Wait until the session has picked a default among them, so that the change below is
  // the only one left.
  std::string defaultUid;
  ASSERT_TRUE(wait_until(
      [&] {
        for (const auto& d : list_devices())
          if (d["defaultOutput"] == true) defaultUid = d["uid"];
        return !defaultUid.empty();
      },
      10s));
  unsigned other = defaultUid == "tiralo-ratectl-sink-a" ? b.nodeId() : a.nodeId();
  std::string otherUid =
      defaultUid == "tiralo-ratectl-sink-a" ? "tiralo-ratectl-sink-b" : "tiralo-ratectl-sink-a";

  Child w({kRatectl, "watch"}, {});
  std::string line;
  ASSERT_TRUE(w.readLine(line, 15000));
  ASSERT_EQ(line, "{\"status\": \"watching\"}");
  ASSERT_EQ(session_->run("wpctl set-default " + std::to_string(other)), 0);
  std::vector<std::string> seen;
  EXPECT_TRUE(await_line(w, event("default"), &seen)) << ::testing::PrintToString(seen);
  w.signal(SIGTERM);
  ChildResult r = w.finish(15000);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(find_device(list_devices(), otherUid)["defaultOutput"], true);
}

// Catches a crash, a hang or a made-up list when no PipeWire daemon can be reached.
TEST(RatectlNoPipeWire, DevicesPrintsEmptyListAndFails) {
  char tmpl[] = "/tmp/ratectl-nopw-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  Child::Env env = {
      {"XDG_RUNTIME_DIR", dir}, {"PIPEWIRE_RUNTIME_DIR", dir}, {"PIPEWIRE_REMOTE", ""}};
  ChildResult list = ratectl({"devices"}, env);
  EXPECT_EQ(list.out, "[]\n");
  EXPECT_EQ(list.exitCode, 1);
  ChildResult rate = ratectl({"44100"}, env);
  EXPECT_EQ(rate.out, "");
  EXPECT_EQ(rate.exitCode, 1);
  ChildResult volume = ratectl({"volume", "0.5"}, env);
  EXPECT_EQ(volume.out, "");
  EXPECT_EQ(volume.exitCode, 1);
  ChildResult usage = ratectl({}, env);
  EXPECT_EQ(usage.out.rfind("Usage:\n", 0), 0u);
  EXPECT_EQ(usage.exitCode, 1);
  rmdir(dir.c_str());
}

// Catches the watch dying of a second SIGTERM that arrives while it shuts down (timeout(1) and
// service managers send two): its orderly stop must hold until it has exited.
TEST_F(RatectlPipeWire, WatchSurvivesRepeatedTermSignalsDuringShutdown) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    SCOPED_TRACE(attempt);
    ChildProcess w(kRatectl, {"watch"});
    ASSERT_TRUE(w.waitForStdout(
        [](const std::vector<uint8_t>& out) { return !out.empty() && out.back() == '\n'; }, 15s));
    // Signals back to back until it has gone: some land in the middle of its shutdown.
    while (!w.reap()) {
      w.signal(SIGTERM);
      std::this_thread::sleep_for(200us);
    }
    const auto exit = w.waitExit();
    EXPECT_FALSE(exit.signaled) << "killed by signal " << exit.code;
    EXPECT_EQ(exit.code, 0);
  }
}

size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Catches a watch that waits silently forever when PipeWire is missing at start or goes away
// while it watches, and one that does not pick the server up again when it comes (back).
TEST(RatectlWatchReconnect, SaysWhenTheServerIsMissingAndFollowsItsReturn) {
  char tmpl[] = "/tmp/ratectl-reconnect-XXXXXX";
  const std::string base = mkdtemp(tmpl);
  // The watch looks for the socket through a link that the test points at each new session.
  const std::string link = base + "/runtime";
  const std::string lost = "ratectl: the audio system cannot be reached; waiting for it.\n";
  const std::string back = "ratectl: the audio system is back.\n";
  ChildProcess w(kRatectl, {"watch"}, {"XDG_RUNTIME_DIR=" + link, "PIPEWIRE_RUNTIME_DIR=" + link},
                 {"PIPEWIRE_REMOTE"});
  ASSERT_TRUE(w.waitForStdout(
      [](const std::vector<uint8_t>& out) {
        return std::string(out.begin(), out.end()) == "{\"status\": \"watching\"}\n";
      },
      15s));
  ASSERT_TRUE(w.waitForText(lost, 5s)) << w.stderrText();

  auto devicesEvents = [&] {
    const auto out = w.stdoutBytes();
    return count(std::string(out.begin(), out.end()), event("devices"));
  };
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const size_t eventsBefore = devicesEvents();
    {
      PwSession session;
      ASSERT_TRUE(session.ok()) << session.error();
      unlink(link.c_str());
      ASSERT_EQ(symlink(session.dir().c_str(), link.c_str()), 0);
      ASSERT_TRUE(wait_until(
          [&] {
            return w.stderrText().find(back) != std::string::npos && devicesEvents() > eventsBefore;
          },
          10s))
          << w.stderrText();
      // Once back, the watch works as ever: a new node is a device-list change.
      const size_t afterReconnect = devicesEvents();
      ToneNode src({"tiralo-ratectl-return", "Return Source", 2, {"0:440:0.5"}, {}});
      ASSERT_TRUE(src.ready());
      EXPECT_TRUE(wait_until([&] { return devicesEvents() > afterReconnect; }, 10s));
      src.stop();
    }
    // The session has stopped: the watch says so (once more) and keeps waiting.
    EXPECT_TRUE(wait_until([&] { return count(w.stderrText(), lost) == size_t(round) + 2; }, 10s))
        << w.stderrText();
    EXPECT_FALSE(w.reap());
  }
  w.signal(SIGTERM);
  const auto exit = w.waitExit();
  EXPECT_FALSE(exit.signaled);
  EXPECT_EQ(exit.code, 0);
  EXPECT_EQ(w.stderrText(), lost + back + lost + back + lost);
  unlink(link.c_str());
  rmdir(base.c_str());
}

// Catches a watch that calls the audio system back as soon as a socket takes its connection:
// a daemon that is shutting down (or anything else listening there) takes connections for a
// moment without ever answering, and the watch then said "back" and "cannot be reached"
// again. Back means the daemon answered.
TEST(RatectlWatchReconnect, ASocketThatNeverAnswersIsNotTheServerBack) {
  char tmpl[] = "/tmp/ratectl-silent-XXXXXX";
  const std::string base = mkdtemp(tmpl);
  const std::string link = base + "/runtime", silent = base + "/silent";
  ASSERT_EQ(mkdir(silent.c_str(), 0700), 0);
  const std::string lost = "ratectl: the audio system cannot be reached; waiting for it.\n";
  const std::string back = "ratectl: the audio system is back.\n";
  ChildProcess w(kRatectl, {"watch"}, {"XDG_RUNTIME_DIR=" + link, "PIPEWIRE_RUNTIME_DIR=" + link},
                 {"PIPEWIRE_REMOTE"});
  ASSERT_TRUE(w.waitForText(lost, 15s)) << w.stderrText();

  // A listening socket that never accepts: connect() succeeds, nothing ever answers.
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = silent + "/pipewire-0";
  ASSERT_LT(path.size(), sizeof(addr.sun_path));
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(listen(fd, 64), 0);
  ASSERT_EQ(symlink(silent.c_str(), link.c_str()), 0);
  std::this_thread::sleep_for(2s);  // eight reconnection attempts
  EXPECT_EQ(w.stderrText(), lost);
  close(fd);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(w.stderrText(), lost);

  {
    // A daemon that answers is back, once.
    PwSession session;
    ASSERT_TRUE(session.ok()) << session.error();
    unlink(link.c_str());
    ASSERT_EQ(symlink(session.dir().c_str(), link.c_str()), 0);
    EXPECT_TRUE(wait_until([&] { return w.stderrText() == lost + back; }, 10s)) << w.stderrText();
    EXPECT_FALSE(w.reap());
    w.signal(SIGTERM);
    const auto exit = w.waitExit();
    EXPECT_FALSE(exit.signaled);
    EXPECT_EQ(exit.code, 0);
  }
  EXPECT_EQ(w.stderrText(), lost + back);
  unlink(link.c_str());
  unlink(path.c_str());
  rmdir(silent.c_str());
  rmdir(base.c_str());
}

}  // namespace
