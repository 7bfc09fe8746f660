// Every helper killed outright (SIGKILL, no chance to clean up) at random moments of its work,
// on the real backends and seen from outside: after each kill nothing of it may stay behind
// (files in the temporary directory it was given, shared-memory names, System V segments it
// created, PipeWire objects in the private session's graph, keys, buttons or windows on the
// X server), and the next start must work. The delays come from a seeded generator; the seed
// is printed with every failure, and TIRALO_KILL_SEED replays one.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "producer/TlrpCommands.h"
#include "tests/pluginhost/FrameStream.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/PwTestSupport.h"
#include "tests/support/XvfbSession.h"

// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include <X11/Xlib.h>

namespace tiralo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;
using testing::ChildProcess;
using testing::PwSession;
using testing::wait_until;
using testing::XvfbSession;

const std::string kBin = TIRALO_BIN_DIR;
const std::string kVoiceName = "tiralo_remote_voice_v1";
const std::string kHealLock = "tiralo-heal-_tiralo_remote_voice_v1.lock";
constexpr int kKills = 20;
constexpr uint32_t kTlhw = 0x544C4857;  // "TLHW"
constexpr uint32_t kSvf2 = 0x32465653;  // "SVF2"

uint32_t le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

unsigned seedForRun() {
  if (const char* s = getenv("TIRALO_KILL_SEED")) return unsigned(strtoul(s, nullptr, 10));
  return std::random_device{}();
}

std::set<std::string> namesIn(const std::string& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.insert(e.path().filename().string());
  return out;
}

// System V shared-memory segments by the process that created them (cpid).
std::set<std::string> sysvSegmentsOf(pid_t pid) {
  std::ifstream in("/proc/sysvipc/shm");
  std::string line;
  std::getline(in, line);
  std::set<std::string> out;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string key, shmid, perms, size;
    long cpid = 0;
    if (f >> key >> shmid >> perms >> size >> cpid && cpid == pid) out.insert(shmid);
  }
  return out;
}

// The graph as its objects, without the metadata (defaults change) and the dumping client.
std::multiset<std::string> graphOf(const PwSession& session) {
  std::string out;
  if (session.run("pw-dump", &out) != 0) return {"pw-dump failed"};
  const json all = json::parse(out, nullptr, false);
  if (!all.is_array()) return {"pw-dump unreadable"};
  std::multiset<std::string> objects;
  for (const json& o : all) {
    const std::string type = o.value("type", "");
    const json props = o.contains("info") && o["info"].is_object() && o["info"].contains("props")
                           ? o["info"]["props"]
                           : json::object();
    auto prop = [&](const char* name) {
      return props.is_object() && props.contains(name) && props[name].is_string()
                 ? props[name].get<std::string>()
                 : std::string();
    };
    std::string what;
    if (type == "PipeWire:Interface:Node")
      what = "node " + prop("node.name");
    else if (type == "PipeWire:Interface:Port")
      what = "port " + prop("port.alias") + " " + prop("port.name");
    else if (type == "PipeWire:Interface:Link")
      what = "link";
    else if (type == "PipeWire:Interface:Client") {
      if (prop("application.process.binary") == "pw-dump") continue;
      what = "client " + prop("application.name") + " pid " + prop("application.process.id");
    } else {
      continue;
    }
    objects.insert(what + " #" + std::to_string(o.value("id", 0)));
  }
  return objects;
}

std::string join(const std::multiset<std::string>& s) {
  std::string out;
  for (const auto& x : s) out += "\n  " + x;
  return out;
}

// What a dead client can leave held on the X server: keys, buttons, top-level windows.
struct XState {
  std::vector<int> keysDown;
  unsigned buttons = 0;
  size_t topLevels = 0;
  bool operator==(const XState&) const = default;
};
XState xStateOf(Display* dpy) {
  XState s;
  char keys[32];
  XQueryKeymap(dpy, keys);
  for (int i = 0; i < 256; ++i)
    if (keys[i / 8] & (1 << (i % 8))) s.keysDown.push_back(i);
  Window root = DefaultRootWindow(dpy), r, c, parent, *children = nullptr;
  int rx, ry, wx, wy;
  unsigned mask = 0, n = 0;
  XQueryPointer(dpy, root, &r, &c, &rx, &ry, &wx, &wy, &mask);
  s.buttons = mask & (Button1Mask | Button2Mask | Button3Mask | Button4Mask | Button5Mask);
  if (XQueryTree(dpy, root, &r, &parent, &children, &n)) {
    s.topLevels = n;
    XFree(children);
  }
  return s;
}
std::string describe(const XState& s) {
  std::string out = "keys down:";
  for (int k : s.keysDown) out += " " + std::to_string(k);
  return out + ", buttons " + std::to_string(s.buttons) + ", top-level windows " +
         std::to_string(s.topLevels);
}

// The services one case needs and what the test watches in them.
struct World {
  std::string base;  // the test's own files
  std::string tmp;   // TMPDIR of every child, inside base
  std::unique_ptr<PwSession> pw;
  std::unique_ptr<XvfbSession> x;
  Display* dpy = nullptr;
  std::vector<std::unique_ptr<testing::ToneNode>> nodes;
  std::vector<std::unique_ptr<ChildProcess>> peers;  // other clients of the services
  std::set<std::string> shmBefore;
  std::multiset<std::string> graphBefore;
  XState xBefore;
  std::string pluginKey;  // the LV2 plug-in's key
  pid_t detached = 0;     // an application started away from this process tree
  int starts = 0;

  std::vector<std::string> env(std::vector<std::string> more = {}) const {
    more.push_back("TMPDIR=" + tmp);
    return more;
  }
};

// One started helper and the thread that keeps it busy.
struct Busy {
  ChildProcess child;
  std::atomic<bool> stop{false};
  std::thread feeder;
  std::vector<std::unique_ptr<testing::ToneNode>> nodes;  // made while it runs
  void feed(std::function<void(Busy&)> f) {
    feeder = std::thread([this, f = std::move(f)] { f(*this); });
  }
  void end() {
    stop.store(true);
    if (feeder.joinable()) feeder.join();
    nodes.clear();
  }
  ~Busy() {
    if (child.running()) child.signal(SIGKILL);
    end();
  }
};

bool writeAll(int fd, const std::string& bytes) {
  return testing::writeBytes(fd, std::vector<uint8_t>(bytes.begin(), bytes.end()));
}

struct Case {
  std::string name;
  bool pipewire = false, module = false, x11 = false;
  int maxDelayMs = 0;  // kills land between 0 and this after the start
  // Sets the world up once (nodes, applications).
  std::function<void(World&)> setUp;
  // Starts the helper and its work.
  std::function<void(World&, Busy&)> start;
  // The next start works and ends cleanly.
  std::function<void(World&)> nextStart;
  // Names the helper may leave on purpose: in its TMPDIR, and in /dev/shm.
  std::set<std::string> tmpAllowed, shmAllowed;
  // Names in TMPDIR a killed helper leaves for the next start to remove.
  std::string tmpRemovedByNextStart;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

void startChild(Busy& run, const std::string& program, const std::vector<std::string>& args,
                const std::vector<std::string>& env, bool stdinPipe = false) {
  ChildProcess::Options o;
  o.env = env;
  o.stdinPipe = stdinPipe;
  ASSERT_TRUE(run.child.start(program, args, o)) << program;
}

// --- tiralo-hardware-input: capturing a tone node --------------------------------------------

Case hardwareInput() {
  Case c;
  c.name = "HardwareInput";
  c.pipewire = true;
  c.maxDelayMs = 600;
  c.setUp = [](World& w) {
    w.nodes.push_back(std::make_unique<testing::ToneNode>(
        testing::ToneSpec{"kill-mic", "Kill Mic", 2, {"0:440:0.5", "1:660:0.5"}, {}}));
    ASSERT_TRUE(w.nodes.back()->ready());
  };
  c.start = [](World& w, Busy& r) {
    startChild(r, kBin + "/tiralo-hardware-input", {"kill-mic"}, w.env());
  };
  c.nextStart = [](World& w) {
    ChildProcess p;
    ChildProcess::Options o;
    o.env = w.env();
    ASSERT_TRUE(p.start(kBin + "/tiralo-hardware-input", {"kill-mic"}, o));
    ASSERT_TRUE(p.waitForLine("READY: TLHW/1", 10s)) << p.stderrText();
    ASSERT_TRUE(p.waitForStdout(
        [](const std::vector<uint8_t>& b) { return b.size() >= 4096 && le32(b.data()) == kTlhw; },
        5s));
    p.signal(SIGTERM);
    const auto e = p.waitExit(5s);
    EXPECT_TRUE(e.exited);
    EXPECT_EQ(e.code, 0) << p.stderrText();
  };
  return c;
}

// --- ratectl: the watch while devices come and go, and a rate change -------------------------

Case ratectlWatch() {
  Case c;
  c.name = "RatectlWatch";
  c.pipewire = true;
  c.maxDelayMs = 400;
  c.start = [](World& w, Busy& r) {
    startChild(r, kBin + "/ratectl", {"watch"}, w.env());
    // A device arrives while it watches.
    r.feed([](Busy& run) {
      std::this_thread::sleep_for(30ms);
      if (!run.stop.load())
        run.nodes.push_back(std::make_unique<testing::ToneNode>(
            testing::ToneSpec{"kill-arrival", "Kill Arrival", 1, {"0:220:0.2"}, {}}));
    });
  };
  c.nextStart = [](World& w) {
    ChildProcess p;
    ChildProcess::Options o;
    o.env = w.env();
    ASSERT_TRUE(p.start(kBin + "/ratectl", {"watch"}, o));
    ASSERT_TRUE(p.waitForStdout(
        [](const std::vector<uint8_t>& b) {
          return std::string(b.begin(), b.end()).find("{\"status\": \"watching\"}\n") !=
                 std::string::npos;
        },
        10s))
        << p.stderrText();
    {
      testing::ToneNode arrival({"kill-arrival", "Kill Arrival", 1, {"0:220:0.2"}, {}});
      ASSERT_TRUE(arrival.ready());
      EXPECT_TRUE(p.waitForStdout(
          [](const std::vector<uint8_t>& b) {
            return std::string(b.begin(), b.end()).find("\"device-changed\"") != std::string::npos;
          },
          5s));
    }
    p.signal(SIGTERM);
    const auto e = p.waitExit(5s);
    EXPECT_TRUE(e.exited);
    EXPECT_EQ(e.code, 0) << p.stderrText();
  };
  return c;
}

Case ratectlRate() {
  Case c;
  c.name = "RatectlSetRate";
  c.pipewire = true;
  c.maxDelayMs = 60;
  c.setUp = [](World& w) {
    w.nodes.push_back(std::make_unique<testing::ToneNode>(
        testing::ToneSpec{"kill-mic", "Kill Mic", 2, {"0:440:0.5"}, {}}));
    ASSERT_TRUE(w.nodes.back()->ready());
  };
  c.start = [](World& w, Busy& r) {
    // Alternate rates, so every run changes the graph's rate.
    startChild(r, kBin + "/ratectl", {(w.starts++ % 2) ? "44100" : "96000"}, w.env());
  };
  c.nextStart = [](World& w) {
    ChildProcess set;
    ChildProcess::Options o;
    o.env = w.env();
    ASSERT_TRUE(set.start(kBin + "/ratectl", {"48000"}, o));
    EXPECT_EQ(set.waitExit(10s).code, 0) << set.stderrText();
    ChildProcess list;
    ASSERT_TRUE(list.start(kBin + "/ratectl", {"devices"}, o));
    EXPECT_EQ(list.waitExit(10s).code, 0) << list.stderrText();
    const auto b = list.stdoutBytes();
    const std::string text(b.begin(), b.end());
    EXPECT_NE(text.find("Kill Mic"), std::string::npos) << text;
    EXPECT_NE(text.find("48000"), std::string::npos) << text;
  };
  return c;
}

// --- TiraloRemote in the daemon, fed by tiralo-remote-producer -------------------------------

// Feeds a real-time 440 Hz tone over TLRP until stopped or the pipe breaks.
void feedTone(Busy& r) {
  std::vector<float> pcm(480 * 2);
  uint64_t n = 0;
  auto next = std::chrono::steady_clock::now();
  while (!r.stop.load()) {
    for (size_t i = 0; i < 480; ++i) {
      const float s = 0.5f * float(std::sin(2.0 * M_PI * 440.0 * double(n + i) / 48000.0));
      pcm[2 * i] = pcm[2 * i + 1] = s;
    }
    if (!writeAll(r.child.stdinFd(), tlrp::WriteFrames(pcm, 1))) return;
    n += 480;
    next += 10ms;
    std::this_thread::sleep_until(next);
  }
}

// Seconds of "Tiralo Remote" recorded by an ordinary client: the left channel.
std::vector<float> recordRemote(const PwSession& pw, const std::string& dir, double seconds) {
  const std::string path = dir + "/kill-record.wav";
  pw.run("timeout -s INT " + std::to_string(seconds) +
         " pw-record --target Tiralo_Remote_Audio_Device_UID --rate 48000 --channels 2 "
         "--format f32 '" +
         path + "' 2>&1");
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  unlink(path.c_str());
  const std::string text(bytes.begin(), bytes.end());
  const size_t data = text.find("data");
  if (data == std::string::npos || bytes.size() < data + 8) return {};
  const size_t n = (bytes.size() - data - 8) / 8;
  std::vector<float> left(n);
  for (size_t f = 0; f < n; ++f) memcpy(&left[f], bytes.data() + data + 8 + 8 * f, 4);
  return left;
}

// The device plays the tone of feedTone: its level in the last quarter second recorded.
void expectRemotePlaysTheTone(const PwSession& pw, const std::string& dir) {
  const std::vector<float> heard = recordRemote(pw, dir, 1.5);
  ASSERT_GT(heard.size(), 24000u) << "less than 0.5 s recorded";
  double sum = 0;
  for (size_t f = heard.size() - 12000; f < heard.size(); ++f) sum += double(heard[f]) * heard[f];
  EXPECT_NEAR(std::sqrt(sum / 12000), 0.354, 0.05);  // a sine of peak 0.5
}

// The next producer is heard through the device and ends cleanly.
void expectRemotePlaysTheNextProducer(World& w) {
  Busy next;
  startChild(next, kBin + "/tiralo-remote-producer", {}, w.env(), true);
  next.feed(feedTone);
  expectRemotePlaysTheTone(*w.pw, w.base);
  next.stop.store(true);
  next.feeder.join();
  next.child.closeStdin();
  const auto e = next.child.waitExit(5s);
  EXPECT_TRUE(e.exited);
  EXPECT_EQ(e.code, 0);
  EXPECT_EQ(next.child.stderrText(), "");
}

Case remoteProducer() {
  Case c;
  c.name = "ProducerFeedingTheRemoteDevice";
  c.pipewire = true;
  c.module = true;
  c.maxDelayMs = 300;
  // The heal lock file is the lock's identity; the voice object a killed producer created
  // stays for the next producer to take over (it does not remove names it did not create).
  c.tmpAllowed = {kHealLock};
  c.shmAllowed = {kVoiceName};
  c.setUp = [](World& w) {
    // A recording client keeps the device streaming, so kills land while it reads.
    auto rec = std::make_unique<ChildProcess>();
    ChildProcess::Options o;
    ASSERT_TRUE(rec->start("/usr/bin/pw-record",
                           {"--target", "Tiralo_Remote_Audio_Device_UID", "--rate", "48000",
                            "--channels", "2", "--format", "f32", w.base + "/kill-keep.wav"},
                           o));
    w.peers.push_back(std::move(rec));
    std::this_thread::sleep_for(500ms);  // linked
  };
  c.start = [](World& w, Busy& r) {
    startChild(r, kBin + "/tiralo-remote-producer", {}, w.env(), true);
    r.feed(feedTone);
  };
  c.nextStart = [](World& w) { expectRemotePlaysTheNextProducer(w); };
  return c;
}

// --- tiralo-screen-capture ------------------------------------------------------------------

Case screenCapture() {
  Case c;
  c.name = "ScreenCapture";
  c.x11 = true;
  c.maxDelayMs = 500;
  c.start = [](World& w, Busy& r) {
    startChild(r, kBin + "/tiralo-screen-capture",
               {"capture-display", "--app-pid", "999999", "--fps", "30"}, w.env());
  };
  c.nextStart = [](World& w) {
    ChildProcess p;
    ChildProcess::Options o;
    o.env = w.env();
    ASSERT_TRUE(p.start(kBin + "/tiralo-screen-capture",
                        {"capture-display", "--app-pid", "999999", "--fps", "30"}, o));
    ASSERT_TRUE(p.waitForLine("READY: ", 10s)) << p.stderrText();
    ASSERT_TRUE(p.waitForStdout(
        [](const std::vector<uint8_t>& b) { return b.size() >= 32 && le32(b.data()) == kSvf2; },
        5s));
    p.closeStdout();
    const auto e = p.waitExit(5s);
    EXPECT_TRUE(e.exited);
    EXPECT_EQ(e.code, 0) << p.stderrText();
  };
  return c;
}

// --- the plug-in hosts: audio frames and the editor ------------------------------------------

// Keeps a plug-in host busy: the editor asked for, then 256-frame blocks back to back.
void feedPluginHost(Busy& r) {
  std::vector<float> block(512);
  for (size_t i = 0; i < block.size(); ++i) block[i] = float(i % 64) / 64.0f;
  if (!testing::writeBytes(r.child.stdinFd(),
                           testing::controlFrame("{\"cmd\":\"showEditor\",\"title\":\"kill\"}")))
    return;
  const auto frame = testing::pcmFrame(block);
  for (uint32_t n = 0; !r.stop.load(); ++n) {
    if (!testing::writeBytes(r.child.stdinFd(), frame)) return;
    if (n % 8 == 7) {
      const std::string get = "{\"cmd\":\"getState\",\"id\":" + std::to_string(n) + "}";
      if (!testing::writeBytes(r.child.stdinFd(), testing::controlFrame(get))) return;
    }
    std::this_thread::sleep_for(2ms);
  }
}

// A host started on its own answers a block and ends with status 0; with withEditor, it also
// opens its editor and answers getState.
void expectPluginHostWorks(const std::string& program, const std::vector<std::string>& args,
                           const std::vector<std::string>& env, bool withEditor = true) {
  ChildProcess p;
  ChildProcess::Options o;
  o.env = env;
  o.stdinPipe = true;
  ASSERT_TRUE(p.start(program, args, o));
  ASSERT_TRUE(p.waitForLine("READY ", 10s)) << p.stderrText();
  std::vector<float> block(512, 0.25f);
  ASSERT_TRUE(testing::writeBytes(p.stdinFd(), testing::pcmFrame(block, 7)));
  if (withEditor) {
    ASSERT_TRUE(testing::writeBytes(
        p.stdinFd(), testing::controlFrame("{\"cmd\":\"showEditor\",\"title\":\"next\"}")));
    ASSERT_TRUE(
        testing::writeBytes(p.stdinFd(), testing::controlFrame("{\"cmd\":\"getState\",\"id\":5}")));
  }
  const size_t want = withEditor ? 3 : 1;
  std::vector<testing::ParsedFrame> frames;
  EXPECT_TRUE(p.waitForStdout(
      [&](const std::vector<uint8_t>& b) {
        bool ok = false;
        frames = testing::parseFrames(b, &ok);
        return frames.size() >= want;
      },
      5s));
  ASSERT_GE(frames.size(), want);
  EXPECT_EQ(frames[0].header.word1, 7u);
  EXPECT_EQ(frames[0].header.word2, 256u);
  if (withEditor) {
    EXPECT_NE(frames[1].text().find("\"editor\""), std::string::npos) << frames[1].text();
    EXPECT_NE(frames[2].text().find("\"state\""), std::string::npos) << frames[2].text();
  }
  p.closeStdin();
  const auto e = p.waitExit(10s);
  EXPECT_TRUE(e.exited);
  EXPECT_EQ(e.code, 0) << p.stderrText();
}

// The DPF gain with its editor.
const std::string kVst3Gain = std::string(TIRALO_VST3_FIXTURES) + "/TiraloGainUI.vst3";
const std::string kVst3GainKey = "IEZQRHNhbGNpdUdUAAAAAA";

Case vst3Host() {
  Case c;
  c.name = "Vst3Host";
  c.x11 = true;
  c.maxDelayMs = 400;
  c.start = [](World& w, Busy& r) {
    startChild(r, kBin + "/tiralo-vst3-host", {"run", kVst3Gain, kVst3GainKey, "48000"}, w.env(),
               true);
    r.feed(feedPluginHost);
  };
  c.nextStart = [](World& w) {
    expectPluginHostWorks(kBin + "/tiralo-vst3-host", {"run", kVst3Gain, kVst3GainKey, "48000"},
                          w.env());
  };
  return c;
}

const std::string kLv2Path = std::string("LV2_PATH=") + TIRALO_LV2_FIXTURES;

Case pluginHost() {
  Case c;
  c.name = "PluginHost";
  c.x11 = true;
  c.maxDelayMs = 400;
  // The directory of the files a plug-in saved with its state (the plug-in used here saves
  // one on every getState), which a killed host cannot remove: the next host to start does.
  c.tmpRemovedByNextStart = "tiralo-lv2-";
  c.setUp = [](World& w) {
    ChildProcess list;
    ChildProcess::Options o;
    o.env = w.env({kLv2Path});
    ASSERT_TRUE(list.start(kBin + "/tiralo-plugin-host", {"list"}, o));
    ASSERT_EQ(list.waitExit(10s).code, 0);
    const auto b = list.stdoutBytes();
    const json all = json::parse(std::string(b.begin(), b.end()), nullptr, false);
    ASSERT_TRUE(all.is_array());
    for (const json& e : all)
      if (e.value("name", "") == "Tiralo File State") w.pluginKey = e.value("key", "");
    ASSERT_FALSE(w.pluginKey.empty()) << all.dump();
  };
  c.start = [](World& w, Busy& r) {
    startChild(r, kBin + "/tiralo-plugin-host", {"run", w.pluginKey, "48000"}, w.env({kLv2Path}),
               true);
    r.feed(feedPluginHost);
  };
  c.nextStart = [](World& w) {
    // A host that ends (with _exit, leaving plug-ins as they are) cannot remove its files
    // either: the one after it does.
    expectPluginHostWorks(kBin + "/tiralo-plugin-host", {"run", w.pluginKey, "48000"},
                          w.env({kLv2Path}));
    expectPluginHostWorks(kBin + "/tiralo-plugin-host", {"run", w.pluginKey, "48000"},
                          w.env({kLv2Path}), false);
  };
  return c;
}

// --- tiralo-person-mask: camera frames --------------------------------------------------------

std::string maskFrame(uint32_t number, uint32_t w, uint32_t h) {
  std::string b = tlrp::Le32(0x314D5054) + tlrp::Le32(number) + tlrp::Le32(w) + tlrp::Le32(h);
  const size_t at = b.size();
  b.resize(at + size_t(w) * h * 4);
  for (size_t i = 0; i < size_t(w) * h; ++i) {
    b[at + 4 * i] = char(i % 251);
    b[at + 4 * i + 1] = char((i / w) % 199);
    b[at + 4 * i + 2] = char(90);
    b[at + 4 * i + 3] = char(255);
  }
  return b;
}

Case personMask() {
  Case c;
  c.name = "PersonMask";
  c.maxDelayMs = 800;
  c.start = [](World& w, Busy& r) {
    startChild(r, kBin + "/tiralo-person-mask", {}, w.env(), true);
    r.feed([](Busy& run) {
      const std::string frame = maskFrame(1, 320, 240);
      while (!run.stop.load())
        if (!writeAll(run.child.stdinFd(), frame)) return;
    });
  };
  c.nextStart = [](World& w) {
    ChildProcess p;
    ChildProcess::Options o;
    o.env = w.env();
    o.stdinPipe = true;
    ASSERT_TRUE(p.start(kBin + "/tiralo-person-mask", {}, o));
    ASSERT_TRUE(writeAll(p.stdinFd(), maskFrame(42, 320, 240)));
    p.closeStdin();
    const auto e = p.waitExit(20s);
    EXPECT_TRUE(e.exited);
    EXPECT_EQ(e.code, 0) << p.stderrText();
    const auto b = p.stdoutBytes();
    ASSERT_EQ(b.size(), 16u + 320u * 240u) << p.stderrText();
    EXPECT_EQ(std::string(b.begin(), b.begin() + 16),
              tlrp::Le32(0x314D5054) + tlrp::Le32(42) + tlrp::Le32(320) + tlrp::Le32(240));
  };
  return c;
}

// --- tiralo-app-audio-tap list ----------------------------------------------------------------

Case appAudioTapList() {
  Case c;
  c.name = "AppAudioTapList";
  c.x11 = true;
  c.maxDelayMs = 80;
  c.setUp = [](World& w) {
    auto app = std::make_unique<ChildProcess>(
        TIRALO_X11_TEST_APP,
        std::vector<std::string>{"--name", "Bitwig Studio", "--class", "bitwig.Bitwig Studio",
                                 "--icon", "64x64:ffff0000"});
    ASSERT_TRUE(
        app->waitForStdout([](const std::vector<uint8_t>& b) { return b.size() >= 6; }, 10s))
        << app->stderrText();
    w.peers.push_back(std::move(app));
  };
  c.start = [](World& w, Busy& r) {
    startChild(r, kBin + "/tiralo-app-audio-tap", {"list"}, w.env({"LANG=C"}));
  };
  c.nextStart = [](World& w) {
    ChildProcess p;
    ChildProcess::Options o;
    o.env = w.env({"LANG=C"});
    ASSERT_TRUE(p.start(kBin + "/tiralo-app-audio-tap", {"list"}, o));
    const auto e = p.waitExit(10s);
    EXPECT_TRUE(e.exited);
    EXPECT_EQ(e.code, 0) << p.stderrText();
    const auto b = p.stdoutBytes();
    const json list = json::parse(std::string(b.begin(), b.end()), nullptr, false);
    ASSERT_TRUE(list.is_array());
    bool found = false;
    for (const json& a : list) found = found || a.value("name", "") == "Bitwig Studio";
    EXPECT_TRUE(found) << list.dump();
  };
  return c;
}

// --- tiralo-app-audio-tap capture: an application's tap, or the whole machine's --------------

Case appAudioTapCapture() {
  Case c;
  c.name = "AppAudioTapCapture";
  c.pipewire = true;
  c.maxDelayMs = 800;
  c.setUp = [](World& w) {
    // The machine's speakers: a stream needs a sink to play into.
    ASSERT_EQ(w.pw->run("pw-cli create-node adapter '{ factory.name=support.null-audio-sink "
                        "node.name=kill.speakers media.class=Audio/Sink object.linger=true "
                        "audio.position=[FL FR] priority.session=2000 }' >/dev/null"),
              0);
    ASSERT_TRUE(testing::wait_until(
        [&] {
          std::string out;
          w.pw->run("pw-metadata -n default 0 default.audio.sink", &out);
          return out.find("\"kill.speakers\"") != std::string::npos;
        },
        10s));
    // An application playing through its own output stream. It is detached (re-parented away
    // from this test, which is also the helper's parent): the helper counts its parent's
    // descendants as the host's own processes and never captures them. --watch-pid ends it
    // with this test.
    const std::string out = w.base + "/app.out";
    ChildProcess sh("/bin/sh",
                    {"-c", "\"$0\" \"$@\" </dev/null >" + out + " 2>&1 & echo $!",
                     TIRALO_TONE_SOURCE, "--name", "kill.app", "--playback", "--tone", "0:440:0.5",
                     "--tone", "1:660:0.5", "--watch-pid", std::to_string(getpid())});
    ASSERT_TRUE(sh.waitExit(5s).exited);
    const auto b = sh.stdoutBytes();
    w.detached = std::atoi(std::string(b.begin(), b.end()).c_str());
    ASSERT_GT(w.detached, 0);
    ASSERT_TRUE(testing::wait_until(
        [&] {
          std::ifstream f(out);
          const std::string text((std::istreambuf_iterator<char>(f)),
                                 std::istreambuf_iterator<char>());
          return text.find("READY ") != std::string::npos;
        },
        10s));
  };
  // Alternates the per-application tap (capture node linked to one client's streams) and
  // the global one (linked to every stream), so kills land while either links or streams.
  const auto args = [](World& w, bool global) {
    return global ? std::vector<std::string>{"capture", "global"}
                  : std::vector<std::string>{"capture", "app", std::to_string(w.detached)};
  };
  c.start = [args](World& w, Busy& r) {
    startChild(r, kBin + "/tiralo-app-audio-tap", args(w, w.starts++ % 2), w.env());
  };
  c.nextStart = [args](World& w) {
    for (const bool global : {false, true}) {
      ChildProcess p;
      ChildProcess::Options o;
      o.env = w.env();
      ASSERT_TRUE(p.start(kBin + "/tiralo-app-audio-tap", args(w, global), o));
      ChildProcess::Line ready;
      ASSERT_TRUE(p.waitForLine("READY: ", ready, 15s)) << p.stderrText();
      ASSERT_TRUE(
          p.waitForStdout([](const std::vector<uint8_t>& b) { return b.size() >= 8192; }, 10s))
          << p.stderrText();
      p.signal(SIGTERM);
      const auto e = p.waitExit(5s);
      EXPECT_TRUE(e.exited);
      EXPECT_EQ(e.code, 0) << p.stderrText();
    }
  };
  return c;
}

std::vector<Case> allCases() {
  return {hardwareInput(), ratectlWatch(), ratectlRate(), remoteProducer(),  screenCapture(),
          vst3Host(),      pluginHost(),   personMask(),  appAudioTapList(), appAudioTapCapture()};
}

class KillMatrix : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    signal(SIGPIPE, SIG_IGN);
    char dir[] = "/tmp/tiralo-kill-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    w.base = dir;
    w.tmp = w.base + "/tmp";
    fs::create_directory(w.tmp);
    const Case& c = GetParam();
    if (c.pipewire) {
      w.pw = c.module ? std::make_unique<PwSession>(
                            PwSession::Env{{"TIRALO_PW_CONF_D", TIRALO_PW_CONF_D},
                                           {"PIPEWIRE_MODULE_DIR", TIRALO_PW_MODULE_DIR}})
                      : std::make_unique<PwSession>();
      ASSERT_TRUE(w.pw->ok()) << w.pw->error();
    }
    if (c.x11) {
      w.x = std::make_unique<XvfbSession>();
      ASSERT_TRUE(w.x->ok()) << w.x->error();
      w.dpy = XOpenDisplay(w.x->display().c_str());
      ASSERT_NE(w.dpy, nullptr);
    }
    if (c.setUp) c.setUp(w);
  }
  void TearDown() override {
    if (w.detached > 0) kill(w.detached, SIGTERM);
    w.peers.clear();
    w.nodes.clear();
    if (w.dpy) XCloseDisplay(w.dpy);
    w.x.reset();
    w.pw.reset();
    std::error_code ec;
    fs::remove_all(w.base, ec);
  }

  // Nothing of a dead (or ended) helper stays: checked against what was there before it.
  void expectNothingLeft(const Case& c, pid_t pid) {
    std::set<std::string> tmpLeft;
    const bool killed = pid != 0;
    for (const auto& n : namesIn(w.tmp)) {
      const bool removedLater =
          killed && !c.tmpRemovedByNextStart.empty() && n.rfind(c.tmpRemovedByNextStart, 0) == 0;
      if (!c.tmpAllowed.count(n) && !removedLater) tmpLeft.insert(n);
    }
    EXPECT_TRUE(tmpLeft.empty()) << "left in TMPDIR: " << *tmpLeft.begin();
    // Other tests on the machine may make names of their own for a moment: a leftover is a
    // new name that stays.
    std::set<std::string> shmLeft;
    wait_until(
        [&] {
          shmLeft.clear();
          for (const auto& n : namesIn("/dev/shm"))
            if (!w.shmBefore.count(n) && !c.shmAllowed.count(n)) shmLeft.insert(n);
          return shmLeft.empty();
        },
        1s);
    EXPECT_TRUE(shmLeft.empty()) << "left in /dev/shm: " << *shmLeft.begin();
    // A segment marked for removal goes once the X server has seen the client go.
    std::set<std::string> segments;
    wait_until([&] { return (segments = sysvSegmentsOf(pid)).empty(); }, 3s);
    EXPECT_TRUE(segments.empty()) << "System V segment left: " << *segments.begin();
    if (w.pw) {
      std::multiset<std::string> now;
      const bool same = wait_until(
          [&] {
            now = graphOf(*w.pw);
            return now == w.graphBefore;
          },
          5s);
      EXPECT_TRUE(same) << "graph before:" << join(w.graphBefore) << "\ngraph after:" << join(now);
    }
    if (w.dpy) {
      XState now;
      const bool same = wait_until(
          [&] {
            now = xStateOf(w.dpy);
            return now == w.xBefore;
          },
          3s);
      EXPECT_TRUE(same) << "X server before: " << describe(w.xBefore)
                        << "\nafter: " << describe(now);
    }
  }

  World w;
};

// Catches a helper killed outright at any moment of its work leaving files, shared-memory
// names or segments, graph objects, or held input or windows behind, or a next start that
// fails because of what the killed one left.
TEST_P(KillMatrix, KilledAtRandomMomentsLeavesNothingAndTheNextStartWorks) {
  const Case& c = GetParam();
  const unsigned seed = seedForRun();
  SCOPED_TRACE("seed " + std::to_string(seed) + " (TIRALO_KILL_SEED replays it)");
  std::mt19937 rng(seed);
  w.shmBefore = namesIn("/dev/shm");
  if (w.pw) w.graphBefore = graphOf(*w.pw);
  if (w.dpy) w.xBefore = xStateOf(w.dpy);
  // A short command's own length on this machine bounds the delays, so that the kills land
  // in its work on a fast machine as on a slow one: one run left alone first (or killed at
  // the longest delay, for a helper that keeps running).
  int maxDelayUs = c.maxDelayMs * 1000;
  {
    Busy r;
    const auto t0 = std::chrono::steady_clock::now();
    c.start(w, r);
    ASSERT_TRUE(r.child.started());
    const auto e = r.child.waitExit(std::chrono::milliseconds(c.maxDelayMs));
    const auto took = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - t0);
    r.end();
    if (e.exited) maxDelayUs = std::max(1000, int(took.count() * 8 / 10));
    expectNothingLeft(c, r.child.pid());
    if (HasFatalFailure() || HasNonfatalFailure()) return;
  }
  std::uniform_int_distribution<int> delayUs(0, maxDelayUs);
  int killsThatLeftFiles = 0, killedRunning = 0;
  std::set<std::string> seenLeft;
  for (int round = 0; round < kKills; ++round) {
    const int delay = delayUs(rng);
    SCOPED_TRACE("round " + std::to_string(round) + ", killed after " + std::to_string(delay) +
                 " us");
    Busy r;
    c.start(w, r);
    ASSERT_TRUE(r.child.started());
    std::this_thread::sleep_for(std::chrono::microseconds(delay));
    r.child.signal(SIGKILL);
    const auto e = r.child.waitExit(10s);
    r.end();
    // A helper that ended before the kill (a short command) still counts: what it left is
    // checked all the same.
    ASSERT_TRUE(e.signaled ? e.code == SIGKILL : e.exited) << r.child.stderrText();
    killedRunning += e.signaled;
    if (!c.tmpRemovedByNextStart.empty()) {
      for (const auto& n : namesIn(w.tmp))
        if (n.rfind(c.tmpRemovedByNextStart, 0) == 0 && seenLeft.insert(n).second)
          ++killsThatLeftFiles;
    }
    expectNothingLeft(c, r.child.pid());
    if (HasFatalFailure() || HasNonfatalFailure()) return;
  }
  std::printf(
      "%s: %d of %d kills landed while it ran (the others after it had ended), delays up to %d "
      "us; seed %u\n",
      c.name.c_str(), killedRunning, kKills, maxDelayUs, seed);
  // Short commands may end first now and then, but the kills must land in the work.
  EXPECT_GE(killedRunning, kKills / 4);
  if (!c.tmpRemovedByNextStart.empty()) {
    EXPECT_GT(killsThatLeftFiles, 0) << "no kill landed after the helper made its files";
  }
  c.nextStart(w);
  expectNothingLeft(c, 0);
}

INSTANTIATE_TEST_SUITE_P(Helpers, KillMatrix, ::testing::ValuesIn(allCases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return info.param.name;
                         });

// The session's process groups as scripts/pw-session and restarts recorded them: the
// daemon's is the first, WirePlumber's the second.
std::vector<pid_t> groupsOf(const PwSession& session) {
  std::ifstream in(session.dir() + "/pw-session.pgids");
  std::vector<pid_t> out;
  for (pid_t pid; in >> pid;) out.push_back(pid);
  return out;
}

// Dead: gone, or a zombie (its files, and so its locks, are closed) that its new parent has
// not reaped yet.
bool dead(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return true;
  const size_t end = stat.rfind(')');
  return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] == 'Z';
}

// Starts the daemon and WirePlumber again in the session's own directory, after a crash, as
// the user's service manager does: the killed daemon's socket and lock file are still there.
// WirePlumber starts once the daemon answers. Returns at once with the daemon's group; both
// groups are recorded so that the session's stop ends them.
pid_t restartDaemons(const PwSession& session) {
  const std::string d = session.dir();
  std::string out;
  const int st = session.run(
      "export XDG_CONFIG_HOME='" + d + "/config' XDG_STATE_HOME='" + d + "/state' XDG_DATA_HOME='" +
          d + "/data'; unset DBUS_SESSION_BUS_ADDRESS; cd '" + d +
          // A sanitizer build's module needs the sanitizer runtime in the daemon, as
          // scripts/pw-session gives it.
          "' && pre= && if [ -n \"${TIRALO_PW_DAEMON_PRELOAD:-}\" ]; then "
          "pre=\"LD_PRELOAD=$TIRALO_PW_DAEMON_PRELOAD "
          "ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0\"; fi && "
          "{ setsid env $pre pipewire </dev/null >>pipewire.log 2>&1 & echo $! >>pw-session.pgids; "
          "echo $!; } && { setsid sh -c 'until pw-cli info 0 >/dev/null 2>&1; do sleep 0.05; "
          "done; exec dbus-run-session -- wireplumber' </dev/null >>wireplumber.log 2>&1 & "
          "echo $! >>pw-session.pgids; }",
      &out);
  return st == 0 ? pid_t(atoi(out.c_str())) : 0;
}

// Whether the device's node is in the session's graph.
bool remoteNodeUp(const PwSession& session) {
  for (const auto& o : graphOf(session))
    if (o.rfind("node Tiralo_Remote_Audio_Device_UID ", 0) == 0) return true;
  return false;
}

// Catches the virtual input device not coming back, or coming back deaf, after the audio
// server hosting it is killed outright while a client records it (a daemon crash), and a
// restarted daemon blocked by what the killed one left: each restart in the same runtime
// directory publishes the device again, the last plays the producer that kept writing all
// along, and nothing of the device stays in shared memory.
TEST(KillRemoteDeviceHost, DaemonKilledAtRandomMomentsTheNextDaemonPlaysTheVoice) {
  signal(SIGPIPE, SIG_IGN);
  const unsigned seed = seedForRun();
  SCOPED_TRACE("seed " + std::to_string(seed) + " (TIRALO_KILL_SEED replays it)");
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> delayUs(0, 1000000);
  char dir[] = "/tmp/tiralo-kill-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string base = dir, tmp = base + "/tmp";
  fs::create_directory(tmp);
  const std::set<std::string> shmBefore = namesIn("/dev/shm");
  PwSession session(PwSession::Env{{"TIRALO_PW_CONF_D", TIRALO_PW_CONF_D},
                                   {"PIPEWIRE_MODULE_DIR", TIRALO_PW_MODULE_DIR}});
  ASSERT_TRUE(session.ok()) << session.error();
  const std::vector<pid_t> groups = groupsOf(session);
  ASSERT_GE(groups.size(), 2u);
  pid_t daemon = groups[0], wireplumber = groups[1];
  Busy producer;  // needs no daemon: it writes the voice object throughout
  startChild(producer, kBin + "/tiralo-remote-producer", {}, {"TMPDIR=" + tmp}, true);
  producer.feed(feedTone);
  for (int round = 0; round < kKills; ++round) {
    const int delay = delayUs(rng);
    SCOPED_TRACE("round " + std::to_string(round) + ", killed after " + std::to_string(delay) +
                 " us");
    // From the daemon's start: early kills land while it loads the module, later ones while
    // the session manager links the recorder and the device streams.
    ChildProcess recorder("/usr/bin/pw-record",
                          {"--target", "Tiralo_Remote_Audio_Device_UID", "--rate", "48000",
                           "--channels", "2", "--format", "f32", base + "/kill-keep.wav"});
    std::this_thread::sleep_for(std::chrono::microseconds(delay));
    ASSERT_EQ(kill(daemon, SIGKILL), 0);
    EXPECT_TRUE(wait_until([&] { return dead(daemon); }, 5s));
    // The session manager goes with its daemon, as under a service manager.
    kill(-wireplumber, SIGTERM);
    EXPECT_TRUE(wait_until([&] { return dead(wireplumber); }, 5s));
    recorder.signal(SIGINT);
    recorder.waitExit(5s);
    ASSERT_FALSE(producer.child.reap()) << producer.child.stderrText();
    daemon = restartDaemons(session);
    ASSERT_GT(daemon, 1);
    wireplumber = groupsOf(session).back();
  }
  ASSERT_TRUE(wait_until([&] { return remoteNodeUp(session); }, 10s));
  ASSERT_TRUE(
      wait_until([&] { return session.run("pw-cli ls Metadata | grep -q default") == 0; }, 10s));
  expectRemotePlaysTheTone(session, base);
  producer.stop.store(true);
  producer.feeder.join();
  producer.child.closeStdin();
  const auto e = producer.child.waitExit(5s);
  EXPECT_TRUE(e.exited);
  EXPECT_EQ(e.code, 0);
  EXPECT_EQ(producer.child.stderrText(), "");
  std::set<std::string> shmLeft;
  for (const auto& n : namesIn("/dev/shm"))
    if (!shmBefore.count(n) && n != kVoiceName) shmLeft.insert(n);
  EXPECT_TRUE(shmLeft.empty()) << "left in /dev/shm: " << *shmLeft.begin();
  for (const auto& n : namesIn(tmp)) EXPECT_EQ(n, kHealLock);
  std::error_code ec;
  fs::remove_all(base, ec);
}

// Segments of pid not marked for removal: nothing frees them once pid is gone.
std::set<std::string> unmarkedSegmentsOf(pid_t pid) {
  std::ifstream in("/proc/sysvipc/shm");
  std::string line;
  std::getline(in, line);
  std::set<std::string> out;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string key, shmid, perms;
    long cpid = 0;
    std::string size;
    if (f >> key >> shmid >> perms >> size >> cpid && cpid == pid &&
        (std::stoul(perms, nullptr, 8) & 01000) == 0)  // SHM_DEST
      out.insert(shmid);
  }
  return out;
}

// Catches a screen capture killed while it waits for the X server to attach its MIT-SHM
// segment (a slow or busy server) leaving the segment for good: the server is stopped the
// moment the capture's first segment exists, the capture runs on into its wait for the
// server and is killed there, then the server goes on. No segment of the capture may outlive
// it.
TEST(KillScreenCapture, KilledWhileTheXServerAttachesLeavesNoSegment) {
  XvfbSession x;
  ASSERT_TRUE(x.ok()) << x.error();
  int stoppedWithSegment = 0;
  for (int attempt = 0; attempt < 30; ++attempt) {
    SCOPED_TRACE("attempt " + std::to_string(attempt));
    ChildProcess c(kBin + "/tiralo-screen-capture",
                   {"capture-display", "--app-pid", "999999", "--fps", "30"});
    bool stopped = false;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!stopped && std::chrono::steady_clock::now() < deadline && !c.reap()) {
      if (!sysvSegmentsOf(c.pid()).empty()) {
        ASSERT_EQ(kill(x.pid(), SIGSTOP), 0);
        stopped = true;
      }
    }
    ASSERT_TRUE(stopped) << c.stderrText();
    // Time to reach its next wait for the server; then it is killed there.
    std::this_thread::sleep_for(100ms);
    stoppedWithSegment += !unmarkedSegmentsOf(c.pid()).empty();
    c.signal(SIGKILL);
    c.waitExit(5s);
    ASSERT_EQ(kill(x.pid(), SIGCONT), 0);
    std::set<std::string> left;
    wait_until([&] { return (left = sysvSegmentsOf(c.pid())).empty(); }, 3s);
    EXPECT_TRUE(left.empty()) << "segment " << *left.begin() << " left for good";
    // Left by a failing product: this machine's memory, not the next test's business.
    for (const auto& id : left) shmctl(std::stoi(id), IPC_RMID, nullptr);
    if (!left.empty()) break;
  }
  std::printf("stopped the X server %d times while a segment was not yet marked for removal\n",
              stoppedWithSegment);
}

}  // namespace
}  // namespace tiralo
