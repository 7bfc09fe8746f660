// The shipped tiralo-app-audio-tap capturing on a private PipeWire session, seen as the host
// application sees it: status lines, TLAU packets and exit statuses. The "applications" are
// real processes playing known tones through their own playback streams (tone-source
// --playback), so what each capture mode lets through can be told by frequency.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "packet/Packet.h"
#include "tests/support/PwTestSupport.h"

namespace tiralo {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::PwSession;
using testing::wait_until;

const std::string kProgram = std::string(TIRALO_BIN_DIR) + "/tiralo-app-audio-tap";
constexpr uint32_t kRate = 48000;  // the private session's graph rate
// Bytes of one second of TLAU audio at kRate, headers aside.
constexpr size_t kSecond = kRate * 8;

// Whether a process (not necessarily our child) has ended: gone, or a zombie.
bool processGone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  return close == std::string::npos || text.compare(close + 2, 1, "Z") == 0;
}

// A test application: tone-source playing through its own output stream. It is started
// detached (re-parented away from this process) under the neutral argv[0] "tone-app", so
// that it is nobody's descendant here and no checkout path naming the product makes it one
// of the product's own processes; --watch-pid ends it with this test process.
class ToneApp {
 public:
  explicit ToneApp(std::vector<std::string> args) {
    args.insert(args.begin(), {"tone-app", "--playback", "--watch-pid", std::to_string(getpid())});
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2], pidPipe[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    if (pipe2(pidPipe, O_CLOEXEC) != 0) return;
    const pid_t mid = fork();
    if (mid == 0) {
      const pid_t app = fork();
      if (app == 0) {
        setsid();
        dup2(out[1], 1);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execv(TIRALO_TONE_SOURCE, argv.data());
        _exit(127);
      }
      (void)!write(pidPipe[1], &app, sizeof app);
      _exit(0);
    }
    close(out[1]);
    close(pidPipe[1]);
    out_ = out[0];
    if (mid > 0) {
      waitpid(mid, nullptr, 0);
      if (read(pidPipe[0], &pid_, sizeof pid_) != sizeof pid_) pid_ = -1;
    }
    close(pidPipe[0]);
    std::string line;
    while (pid_ > 0 && readLine(line, 10s))
      if (std::sscanf(line.c_str(), "READY %u", &nodeId_) == 1) break;
  }
  ~ToneApp() {
    stop();
    if (out_ >= 0) close(out_);
  }
  ToneApp(const ToneApp&) = delete;
  ToneApp& operator=(const ToneApp&) = delete;

  bool ready() const { return nodeId_ != 0; }
  unsigned nodeId() const { return nodeId_; }
  pid_t pid() const { return pid_; }
  // Waits for a line of the application's output beginning with prefix.
  bool waitLine(const std::string& prefix, std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string line;
    while (std::chrono::steady_clock::now() < deadline)
      if (readLine(line, 200ms) && line.rfind(prefix, 0) == 0) return true;
    return false;
  }
  void signal(int signo) {
    if (pid_ > 0) kill(pid_, signo);
  }
  // Ends the application and waits until its process is gone.
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    if (!wait_until([&] { return processGone(pid_); }, 3s)) kill(pid_, SIGKILL);
    wait_until([&] { return processGone(pid_); }, 3s);
    pid_ = -1;
  }

 private:
  bool readLine(std::string& line, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const size_t nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return true;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || out_ < 0) return false;
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, int(left.count())) <= 0) return false;
      char buf[512];
      const ssize_t n = read(out_, buf, sizeof buf);
      if (n <= 0) return false;
      buffer_.append(buf, size_t(n));
    }
  }
  pid_t pid_ = -1;
  int out_ = -1;
  unsigned nodeId_ = 0;
  std::string buffer_;
};

// Arguments of a stereo application playing left and right tones of the given peak.
std::vector<std::string> stereoTones(const std::string& name, double left, double right,
                                     double amp) {
  return {"--name", name,
          "--tone", "0:" + std::to_string(left) + ":" + std::to_string(amp),
          "--tone", "1:" + std::to_string(right) + ":" + std::to_string(amp)};
}

// The packet stream decoded: stereo samples, and where in the byte stream each frame began.
struct Capture {
  uint32_t rate = kRate;             // the first packet's
  std::vector<float> samples;        // interleaved left, right
  std::vector<size_t> packetEnds;    // byte offset after each packet
  std::vector<size_t> packetFrames;  // frames before each packet's end
  std::vector<PacketHeader> headers;
  size_t trailing = 0;  // bytes after the last whole packet
  bool corrupt = false;

  size_t frames() const { return samples.size() / 2; }
  // The number of frames in the packets that had fully arrived by byte offset `at`.
  size_t framesBefore(size_t at) const {
    size_t f = 0;
    for (size_t i = 0; i < packetEnds.size() && packetEnds[i] <= at; ++i) f = packetFrames[i];
    return f;
  }
};

Capture decode(const std::vector<uint8_t>& bytes) {
  Capture c;
  PacketReader reader;
  reader.feed(bytes.data(), bytes.size());
  PacketReader::Packet p;
  size_t offset = 0;
  while (reader.next(p)) {
    if (c.headers.empty()) c.rate = p.header.sampleRate;
    c.headers.push_back(p.header);
    c.samples.insert(c.samples.end(), p.samples.begin(), p.samples.end());
    offset += kPacketHeaderBytes + p.header.payloadBytes;
    c.packetEnds.push_back(offset);
    c.packetFrames.push_back(c.frames());
  }
  c.corrupt = reader.corrupt();
  c.trailing = reader.pending_bytes();
  return c;
}

// Peak amplitude of a sine of freq in frames [from, to) of one channel: a DFT at that one
// frequency under a 4-term Blackman-Harris window, whose far sidelobes (-92 dB) keep a loud
// tone from showing up at another frequency, even in a block as short as one graph cycle.
double toneLevel(const Capture& c, unsigned channel, size_t from, size_t to, double freq) {
  if (to <= from + 1) return 0;
  const size_t n = to - from;
  double re = 0, im = 0, wsum = 0;
  for (size_t i = 0; i < n; ++i) {
    const double t = 2 * M_PI * double(i) / double(n - 1);
    const double w =
        0.35875 - 0.48829 * std::cos(t) + 0.14128 * std::cos(2 * t) - 0.01168 * std::cos(3 * t);
    const double x = c.samples[(from + i) * 2 + channel] * w;
    const double ph = 2 * M_PI * freq * double(from + i) / c.rate;
    re += x * std::cos(ph);
    im -= x * std::sin(ph);
    wsum += w;
  }
  return 2 * std::sqrt(re * re + im * im) / wsum;
}

double peak(const Capture& c, size_t from, size_t to) {
  double p = 0;
  for (size_t i = from * 2; i < to * 2 && i < c.samples.size(); ++i)
    p = std::max(p, double(std::fabs(c.samples[i])));
  return p;
}

// Seams where one channel's sine breaks the recurrence x[n] = 2cos(w)x[n-1] - x[n-2], which an
// unbroken sine keeps to rounding error: a lost, repeated or reordered cycle breaks it at its
// edges by about the tone's amplitude.
size_t sineBreaks(const Capture& c, unsigned channel, size_t from, size_t to, double freq,
                  double amp) {
  const double k = 2 * std::cos(2 * M_PI * freq / c.rate);
  size_t breaks = 0, lastBreak = 0;
  for (size_t n = from + 2; n < to; ++n) {
    const double x0 = c.samples[(n - 2) * 2 + channel];
    const double x1 = c.samples[(n - 1) * 2 + channel];
    const double x2 = c.samples[n * 2 + channel];
    if (std::fabs(x2 - (k * x1 - x0)) < amp * 0.02) continue;
    if (breaks == 0 || n > lastBreak + 2) ++breaks;  // one seam touches up to 3 samples
    lastBreak = n;
  }
  return breaks;
}

// Every packet is a TLAU packet of stereo audio at the graph's rate.
void expectWellFormed(const Capture& c, uint32_t rate = kRate) {
  EXPECT_FALSE(c.corrupt);
  for (const PacketHeader& h : c.headers) {
    ASSERT_EQ(h.magic, kTlauMagic);
    ASSERT_EQ(h.channels, 2u);
    ASSERT_EQ(h.sampleRate, rate);
    ASSERT_GT(h.frames, 0u);
    ASSERT_LE(h.frames, kPacketMaxFrames);
  }
}

struct Expect {
  double freq;
  double level;  // 0: must be absent
};

// Checks each channel's tones in frames [from, to): present ones at their level within 5 %,
// absent ones below 1 % of full scale. The level is the median over 4096-frame blocks: a
// cycle that an application loses now and then on a loaded machine shifts the sine's phase,
// which would sink a level taken over the whole window (breaks are counted separately).
void expectTones(const Capture& c, size_t from, size_t to,
                 const std::vector<Expect> (&channels)[2]) {
  constexpr size_t kBlock = 4096;
  ASSERT_GE(to, from + c.rate / 4) << "less than a quarter second of audio to analyse";
  for (unsigned ch = 0; ch < 2; ++ch) {
    for (const Expect& e : channels[ch]) {
      std::vector<double> levels;
      for (size_t b = from; b + kBlock <= to; b += kBlock)
        levels.push_back(toneLevel(c, ch, b, b + kBlock, e.freq));
      std::nth_element(levels.begin(), levels.begin() + levels.size() / 2, levels.end());
      const double level = levels[levels.size() / 2];
      if (e.level == 0)
        EXPECT_LT(level, 0.01) << e.freq << " Hz is heard on channel " << ch;
      else
        EXPECT_NEAR(level, e.level, e.level * 0.05) << e.freq << " Hz on channel " << ch;
    }
  }
}

// Checks that none of the tones is heard in any cycle-sized block of frames [from, to), the
// first packets included: a stream that should be left out must not leak in even briefly.
// The left-out tones lie far above the heard ones (5 kHz and up against 1.2 kHz and below),
// so that the onset of a heard tone inside a block does not read as one of them.
void expectNeverHeard(const Capture& c, size_t from, size_t to, const std::vector<double>& freqs) {
  constexpr size_t kBlock = 1024;
  for (double f : freqs) {
    for (size_t b = from; b + kBlock <= to; b += kBlock / 2) {
      const double level =
          std::max(toneLevel(c, 0, b, b + kBlock, f), toneLevel(c, 1, b, b + kBlock, f));
      if (level < 0.02) continue;
      ADD_FAILURE() << f << " Hz is heard at level " << level << " in the block at "
                    << double(b) / c.rate << " s";
      break;
    }
  }
}

// A few breaks pass (2, and 2 more a second): on a heavily shared machine (load 12 to 17 on
// 2 cores while these tests were written) a late application now and then loses a cycle,
// which leaves a seam at each end of it; a capture that loses or repeats cycles of its own
// breaks at nearly every one (47 a second at a 1024-frame cycle).
void expectContinuous(const Capture& c, unsigned channel, size_t from, size_t to, double freq,
                      double amp) {
  const double seconds = double(to - from) / c.rate;
  EXPECT_LE(sineBreaks(c, channel, from, to, freq, amp), 2 + size_t(2 * seconds))
      << "the " << freq << " Hz sine on channel " << channel << " breaks in " << seconds << " s";
}

std::vector<std::string> texts(ChildProcess& p) {
  std::vector<std::string> out;
  for (const auto& l : p.lines()) out.push_back(l.text);
  return out;
}

class AppAudioTapPipeWire : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(session_.ok()) << session_.error();
    ASSERT_EQ(access(kProgram.c_str(), X_OK), 0) << kProgram;
    // The machine's speakers (the default output), and a four-channel interface.
    ASSERT_EQ(session_.run(sinkCommand("tape2e.speakers", "FL FR", 2000)), 0);
    ASSERT_EQ(session_.run(sinkCommand("tape2e.quad", "FL FR RL RR", 100)), 0);
    ASSERT_TRUE(wait_until(
        [&] {
          std::string out;
          session_.run("pw-metadata -n default 0 default.audio.sink", &out);
          return out.find("\"tape2e.speakers\"") != std::string::npos;
        },
        10s))
        << "the speakers never became the default output";
  }

  static std::string sinkCommand(const std::string& name, const std::string& positions,
                                 int priority) {
    return "pw-cli create-node adapter '{ factory.name=support.null-audio-sink node.name=" + name +
           " media.class=Audio/Sink object.linger=true audio.position=[" + positions +
           "] priority.session=" + std::to_string(priority) + " }' >/dev/null";
  }

  // Runs the program as the host application does (this process its parent), without a
  // display, so that every application is named "Application".
  std::unique_ptr<ChildProcess> startTap(const std::vector<std::string>& args) {
    ChildProcess::Options options;
    options.unset = {"DISPLAY"};
    auto p = std::make_unique<ChildProcess>();
    EXPECT_TRUE(p->start(kProgram, args, options));
    return p;
  }

  // Waits until at least `bytes` more bytes of packets than now have arrived.
  static bool waitForMore(ChildProcess& p, size_t bytes, std::chrono::milliseconds timeout = 10s) {
    const size_t target = p.stdoutSize() + bytes;
    return wait_until([&] { return p.stdoutSize() >= target || !p.running(); }, timeout) &&
           p.stdoutSize() >= target;
  }

  // Whether the second stream a tone-source opens on SIGUSR2 (--second-tone) is in the graph.
  bool secondStreamUp() {
    return wait_until(
        [&] {
          std::string out;
          session_.run("pw-cli ls Node", &out);
          return out.find("\"tone-source-second\"") != std::string::npos;
        },
        5s);
  }

  PwSession session_;
};

// Catches other applications leaking into an application's capture, swapped or missing
// channels, lost cycles, a rate that is not the graph's, a second stream of the application
// not heard, the application's end ending the program (it must go on with silence), and a
// SIGTERM that does not end in status 0 with the stream cut at a packet boundary.
TEST_F(AppAudioTapPipeWire, CapturesOnlyTheApplicationThroughItsSecondStreamAndItsEnd) {
  auto targetArgs = stereoTones("app.target", 440, 554, 0.5);
  targetArgs.insert(targetArgs.end(), {"--second-tone", "1200:0.3"});
  ToneApp target(targetArgs);
  ToneApp other1(stereoTones("app.other1", 6000, 6000, 0.5));
  ToneApp other2(stereoTones("app.other2", 7500, 9000, 0.5));
  ASSERT_TRUE(target.ready() && other1.ready() && other2.ready());

  const std::string pid = std::to_string(target.pid());
  auto tap = startTap({"capture", "app", pid});
  ChildProcess::Line ready;
  ASSERT_TRUE(tap->waitForLine("READY:", ready)) << tap->stderrText();
  const std::string info =
      "INFO: App capture uses the stereo mixdown (output devices: tape2e.speakers ch=2 stream0=2 "
      "stereo=1-2).";
  const std::string readyText =
      "READY: CoreAudio Process Tap active for Application (PID " + pid +
      ") at 48000 Hz Stereo Float32 (Strict App Isolation) [Stereo mixdown]";
  EXPECT_EQ(texts(*tap), (std::vector<std::string>{info, readyText}));

  // One application alone: its two tones, on their sides, unbroken.
  const size_t start = tap->stdoutSize();
  ASSERT_TRUE(waitForMore(*tap, kSecond * 3 / 2)) << tap->stderrText();
  // The second stream opens with 1200 Hz on both sides.
  const size_t beforeSecond = tap->stdoutSize();
  target.signal(SIGUSR2);
  ASSERT_TRUE(secondStreamUp());
  // Half a second for the graph to link it, then a second of both streams.
  ASSERT_TRUE(waitForMore(*tap, kSecond / 2));
  const size_t withSecond = tap->stdoutSize();
  ASSERT_TRUE(waitForMore(*tap, kSecond));
  const size_t beforeEnd = tap->stdoutSize();
  // The application ends; the capture goes on, silent.
  target.stop();
  ASSERT_TRUE(waitForMore(*tap, kSecond / 2)) << "no packets after the application ended";
  const size_t afterEnd = tap->stdoutSize();
  ASSERT_TRUE(waitForMore(*tap, kSecond / 2)) << "no packets after the application ended";
  const size_t end = tap->stdoutSize();
  EXPECT_TRUE(tap->running()) << "the program ended with the application";

  tap->signal(SIGTERM);
  const auto exit = tap->waitExit();
  ASSERT_TRUE(exit.exited) << tap->stderrText();
  EXPECT_EQ(exit.code, 0);

  const Capture c = decode(tap->stdoutBytes());
  expectWellFormed(c);
  EXPECT_EQ(c.trailing, 0u) << "the stream ends inside a packet";
  expectNeverHeard(c, 0, c.frames(), {6000, 7500, 9000});
  {
    SCOPED_TRACE("one stream");
    const size_t from = c.framesBefore(start) + kRate / 4, to = c.framesBefore(beforeSecond);
    expectTones(c, from, to,
                {{{440, 0.5}, {554, 0}, {6000, 0}, {7500, 0}, {9000, 0}},
                 {{554, 0.5}, {440, 0}, {6000, 0}, {7500, 0}, {9000, 0}}});
    expectContinuous(c, 0, from, to, 440, 0.5);
    expectContinuous(c, 1, from, to, 554, 0.5);
  }
  {
    SCOPED_TRACE("two streams");
    const size_t from = c.framesBefore(withSecond), to = c.framesBefore(beforeEnd);
    expectTones(c, from, to,
                {{{440, 0.5}, {1200, 0.3}, {6000, 0}, {7500, 0}},
                 {{554, 0.5}, {1200, 0.3}, {6000, 0}, {9000, 0}}});
  }
  {
    SCOPED_TRACE("application gone");
    const size_t from = c.framesBefore(afterEnd), to = c.framesBefore(end);
    ASSERT_GT(to, from + kRate / 4);
    EXPECT_LT(peak(c, from, to), 1e-4) << "not silent once the application ended";
  }
  // Later lines may only repeat the route choice (listener-driven checks that change
  // nothing); no warning, no error, no second READY.
  const auto lines = texts(*tap);
  for (size_t i = 2; i < lines.size(); ++i)
    EXPECT_EQ(lines[i].rfind("INFO: App capture uses the stereo mixdown (output devices: ", 0), 0u)
        << lines[i];
}

// Catches a device capture that takes the wrong channels of a four-channel output (1-2 for
// 3-4, swapped sides), hears an application playing to another device, or gets the lines of
// the device tap wrong.
TEST_F(AppAudioTapPipeWire, DeviceCaptureTakesTheChosenChannelPair) {
  ToneApp quad({"--name", "app.quad", "--channels", "4", "--positions", "FL,FR,RL,RR", "--target",
                "tape2e.quad", "--tone", "0:300:0.4", "--tone", "1:500:0.4", "--tone", "2:700:0.4",
                "--tone", "3:900:0.4"});
  ToneApp speakers(stereoTones("app.speakers", 6000, 6000, 0.5));
  // The host's own playback on the same device (this process runs the program, so its
  // children are the host's): left out.
  testing::ToneNode own({"host.monitor",
                         "",
                         4,
                         {"0:7500:0.4", "1:7500:0.4", "2:7500:0.4", "3:7500:0.4"},
                         {"--playback", "--positions", "FL,FR,RL,RR", "--target", "tape2e.quad"}});
  ASSERT_TRUE(quad.ready() && speakers.ready() && own.ready());
  struct Case {
    std::vector<std::string> route;
    std::string shown;
    double left, right;
  };
  const std::vector<Case> cases = {
      {{"3-4"}, "L:3 R:4", 700, 900},
      {{}, "L:1 R:2", 300, 500},
      {{"4-3"}, "L:4 R:3", 900, 700},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.shown);
    std::vector<std::string> args = {"capture", "device", "tape2e.quad"};
    args.insert(args.end(), k.route.begin(), k.route.end());
    auto tap = startTap(args);
    ChildProcess::Line ready;
    ASSERT_TRUE(tap->waitForLine("READY:", ready)) << tap->stderrText();
    const size_t start = tap->stdoutSize();
    ASSERT_TRUE(waitForMore(*tap, kSecond));
    const size_t end = tap->stdoutSize();
    tap->signal(SIGTERM);
    const auto exit = tap->waitExit();
    EXPECT_TRUE(exit.exited && exit.code == 0) << tap->stderrText();

    const auto lines = texts(*tap);
    ASSERT_EQ(lines.size(), 3u) << tap->stderrText();
    const std::string infoHead =
        "INFO: Multichannel Device Output Tap on tape2e.quad [Channels " + k.shown + "] excluding ";
    const std::string infoTail = " Tiralo objects.";
    ASSERT_EQ(lines[0].rfind(infoHead, 0), 0u) << lines[0];
    ASSERT_GT(lines[0].size(), infoHead.size() + infoTail.size());
    EXPECT_EQ(lines[0].substr(lines[0].size() - infoTail.size()), infoTail);
    // This helper and the host's player on the device, at least.
    EXPECT_GE(std::atoi(lines[0].c_str() + infoHead.size()), 2) << lines[0];
    EXPECT_EQ(lines[1], "TAPINFO: channels=4 left=" + k.shown.substr(2, 1) +
                            " right=" + k.shown.substr(6, 1) + " addressable=1");
    EXPECT_EQ(lines[2], "READY: Multichannel Device Output Tap active on tape2e.quad [Channels " +
                            k.shown + "] at 48000 Hz");

    const Capture c = decode(tap->stdoutBytes());
    expectWellFormed(c);
    const size_t from = c.framesBefore(start) + kRate / 8, to = c.framesBefore(end);
    std::vector<Expect> left, right;
    for (double f : {300.0, 500.0, 700.0, 900.0, 440.0}) {
      left.push_back({f, f == k.left ? 0.4 : 0});
      right.push_back({f, f == k.right ? 0.4 : 0});
    }
    expectTones(c, from, to, {left, right});
    expectContinuous(c, 0, from, to, k.left, 0.4);
    expectNeverHeard(c, 0, c.frames(), {6000, 7500});
  }
}

// Catches the system-wide capture hearing the host application's own processes (the host,
// its children, a product process found by its command line) or missing an application.
TEST_F(AppAudioTapPipeWire, GlobalCaptureHearsEveryApplicationButTheHostsOwn) {
  ToneApp music(stereoTones("app.music", 440, 440, 0.3));
  ToneApp video(stereoTones("app.video", 660, 660, 0.3));
  // A process of the product that is no relative of the host: found by its command line.
  ToneApp product(stereoTones("tiralo-preview", 9500, 9500, 0.3));
  ASSERT_TRUE(music.ready() && video.ready() && product.ready());

  // The host application: its two playing children (as an Electron app's audio runs in a
  // child process) are up before it starts the tap, its own child too.
  std::vector<std::string> helperA = {"tone-app",      "--playback", "--name", "host.voice",
                                      "--tone",        "0:5000:0.3", "--tone", "1:5000:0.3",
                                      "--second-tone", "8500:0.3"};
  std::vector<std::string> helperB = {"tone-app", "--playback", "--name", "host.sounds",
                                      "--tone",   "0:6500:0.3", "--tone", "1:6500:0.3"};
  std::vector<std::string> tapArgs = {kProgram, "capture", "global"};
  std::vector<char*> argvA, argvB, argvTap;
  for (auto* v : {&helperA, &helperB, &tapArgs}) {
    auto& argv = v == &helperA ? argvA : v == &helperB ? argvB : argvTap;
    for (std::string& a : *v) argv.push_back(a.data());
    argv.push_back(nullptr);
  }
  int tapPid[2];
  ASSERT_EQ(pipe2(tapPid, O_CLOEXEC), 0);
  ChildProcess host;
  ChildProcess::Options options;
  options.unset = {"DISPLAY"};
  ASSERT_TRUE(host.startForked(
      [&] {
        const int devNull = open("/dev/null", O_WRONLY);
        int ready[2];
        if (devNull < 0 || pipe(ready) != 0) _exit(1);
        pid_t pids[3] = {};
        for (char** argv : {argvA.data(), argvB.data()}) {
          pid_t& helper = argv == argvA.data() ? pids[1] : pids[2];
          if ((helper = fork()) == 0) {
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            dup2(ready[1], 1);
            dup2(devNull, 2);
            execv(TIRALO_TONE_SOURCE, argv);
            _exit(127);
          }
        }
        // Both helpers print "READY <id>" once their streams are in the graph.
        char buf[4096];
        size_t got = 0;
        auto readies = [&] {
          int n = 0;
          for (size_t i = 0; i + 5 <= got; ++i) n += std::memcmp(buf + i, "READY", 5) == 0;
          return n;
        };
        while (readies() < 2) {
          const ssize_t n = read(ready[0], buf + got, sizeof buf - got);
          if (n <= 0) _exit(1);
          got += size_t(n);
        }
        if ((pids[0] = fork()) == 0) {
          prctl(PR_SET_PDEATHSIG, SIGKILL);
          execv(argvTap[0], argvTap.data());
          _exit(127);
        }
        (void)!write(tapPid[1], pids, sizeof pids);
        // The host lives on, keeping its helpers' output pipe open.
        for (;;) pause();
      },
      options));
  close(tapPid[1]);
  pid_t pids[3] = {};  // the tap, the host's voice and sounds players
  pollfd pfd{tapPid[0], POLLIN, 0};
  ASSERT_GT(poll(&pfd, 1, 15000), 0) << "the host did not start the tap";
  ASSERT_EQ(read(tapPid[0], pids, sizeof pids), ssize_t(sizeof pids));
  close(tapPid[0]);
  const pid_t tap = pids[0];

  // The tap's start, or its end when it fails.
  wait_until([&] { return host.waitForText("READY:", 0ms) || processGone(tap); }, 15s);
  ChildProcess::Line ready;
  ASSERT_TRUE(host.waitForLine("READY:", ready, 100ms)) << host.stderrText();
  const size_t start = host.stdoutSize();
  ASSERT_TRUE(waitForMore(host, kSecond)) << host.stderrText();
  const size_t end = host.stdoutSize();
  // The host's voice player opens a second stream mid-capture (a call starting): a new
  // stream of an excluded process stays out too.
  kill(pids[1], SIGUSR2);
  ASSERT_TRUE(secondStreamUp());
  ASSERT_TRUE(waitForMore(host, kSecond)) << host.stderrText();
  kill(tap, SIGTERM);
  EXPECT_TRUE(wait_until([&] { return processGone(tap); }, 3s)) << "SIGTERM did not end the tap";

  const auto lines = texts(host);
  ASSERT_GE(lines.size(), 2u) << host.stderrText();
  const std::string infoHead = "INFO: CoreAudio Global Tap excluding ";
  const std::string infoTail = " Tiralo/Electron process audio objects to prevent feedback.";
  ASSERT_EQ(lines[0].rfind(infoHead, 0), 0u) << lines[0];
  ASSERT_GT(lines[0].size(), infoHead.size() + infoTail.size());
  EXPECT_EQ(lines[0].substr(lines[0].size() - infoTail.size()), infoTail);
  // The helper itself, the host's two players and the product process by its command line.
  EXPECT_GE(std::atoi(lines[0].c_str() + infoHead.size()), 4) << lines[0];
  EXPECT_EQ(lines[1],
            "READY: CoreAudio Global Tap active on tape2e.speakers at 48000 Hz Stereo Float32 "
            "(Excluding Tiralo)");

  const Capture c = decode(host.stdoutBytes());
  expectWellFormed(c);
  const size_t from = c.framesBefore(start) + kRate / 8, to = c.framesBefore(end);
  const std::vector<Expect> both = {{440, 0.3}, {660, 0.3}, {5000, 0},
                                    {6500, 0},  {8500, 0},  {9500, 0}};
  expectTones(c, from, to, {both, both});
  expectNeverHeard(c, 0, c.frames(), {5000, 6500, 8500, 9500});
}

// Catches a capture that loses the application when it moves its stream to another device,
// hears another application on that device, or does not rebuild onto the device's pair with
// the lines the runner gives for a device change.
TEST_F(AppAudioTapPipeWire, FollowsTheApplicationToAnotherDevice) {
  ToneApp app(stereoTones("app.mover", 440, 554, 0.5));
  auto bystanderArgs = stereoTones("app.bystander", 6000, 6000, 0.5);
  bystanderArgs.insert(bystanderArgs.end(), {"--target", "tape2e.quad"});
  ToneApp bystander(bystanderArgs);
  ASSERT_TRUE(app.ready() && bystander.ready());
  const std::string pid = std::to_string(app.pid());
  auto tap = startTap({"capture", "app", pid});
  ChildProcess::Line ready;
  ASSERT_TRUE(tap->waitForLine("READY:", ready)) << tap->stderrText();
  ASSERT_TRUE(waitForMore(*tap, kSecond / 2));
  // The user moves the application to the four-channel interface.
  ASSERT_EQ(session_.run("pw-metadata -n default " + std::to_string(app.nodeId()) +
                         " target.object tape2e.quad >/dev/null"),
            0);
  ASSERT_TRUE(tap->waitForText("[Device tape2e.quad L:1 R:2]", 5s)) << tap->stderrText();
  // A quarter second for the new tap's links, then a second on the new device.
  ASSERT_TRUE(waitForMore(*tap, kSecond / 4));
  const size_t moved = tap->stdoutSize();
  ASSERT_TRUE(waitForMore(*tap, kSecond));
  const size_t end = tap->stdoutSize();
  tap->signal(SIGTERM);
  const auto exit = tap->waitExit();
  EXPECT_TRUE(exit.exited && exit.code == 0) << tap->stderrText();

  const std::string head = "READY: CoreAudio Process Tap active for Application (PID " + pid +
                           ") at 48000 Hz Stereo Float32 (Strict App Isolation) ";
  EXPECT_EQ(texts(*tap),
            (std::vector<std::string>{
                "INFO: App capture uses the stereo mixdown (output devices: tape2e.speakers ch=2 "
                "stream0=2 stereo=1-2).",
                head + "[Stereo mixdown]",
                "INFO: App capture takes channels 1-2 of tape2e.quad, so sends to other outputs "
                "are not captured (output devices: tape2e.quad ch=4 stream0=4 stereo=1-2).",
                "INFO: App capture rebuilt after an output device change.",
                head + "[Device tape2e.quad L:1 R:2]"}));
  const Capture c = decode(tap->stdoutBytes());
  expectWellFormed(c);
  const size_t from = c.framesBefore(moved), to = c.framesBefore(end);
  expectTones(c, from, to, {{{440, 0.5}, {554, 0}}, {{554, 0.5}, {440, 0}}});
  expectContinuous(c, 0, from, to, 440, 0.5);
  expectNeverHeard(c, 0, c.frames(), {6000});
}

// Catches a capture mode that writes a fixed 48000 Hz instead of the rate the graph runs at,
// in its READY line or its packets, or delivers audio at another rate than it marks.
TEST_F(AppAudioTapPipeWire, EveryModeCapturesAtTheGraphsRate) {
  ASSERT_EQ(session_.run("pw-metadata -n settings 0 clock.force-rate 44100 >/dev/null"), 0);
  ToneApp app(stereoTones("app.rate", 440, 554, 0.5));
  ASSERT_TRUE(app.ready());
  ASSERT_TRUE(app.waitLine("RATE 44100")) << "the graph did not take the forced rate";
  const std::vector<std::vector<std::string>> modes = {
      {"capture", "app", std::to_string(app.pid())},
      {"capture", "device", "tape2e.speakers"},
      {"capture", "global"},
  };
  for (const auto& args : modes) {
    SCOPED_TRACE(args[1]);
    auto tap = startTap(args);
    ChildProcess::Line ready;
    ASSERT_TRUE(tap->waitForLine("READY:", ready)) << tap->stderrText();
    EXPECT_NE(ready.text.find(" at 44100 Hz"), std::string::npos) << ready.text;
    const size_t start = tap->stdoutSize();
    ASSERT_TRUE(waitForMore(*tap, 44100 * 8));
    const size_t end = tap->stdoutSize();
    tap->signal(SIGTERM);
    const auto exit = tap->waitExit();
    EXPECT_TRUE(exit.exited && exit.code == 0) << tap->stderrText();
    const Capture c = decode(tap->stdoutBytes());
    expectWellFormed(c, 44100);
    const size_t from = c.framesBefore(start) + 44100 / 8, to = c.framesBefore(end);
    expectTones(c, from, to, {{{440, 0.5}}, {{554, 0.5}}});
    expectContinuous(c, 0, from, to, 440, 0.5);
  }
}

// The packets from byte offset `at` on, as a capture of their own (rate: the first one's).
Capture captureFrom(const Capture& c, size_t at) {
  Capture out;
  size_t first = 0;
  while (first < c.packetEnds.size() && c.packetEnds[first] <= at) ++first;
  if (first == c.packetEnds.size()) return out;
  const size_t skipFrames = first ? c.packetFrames[first - 1] : 0;
  const size_t skipBytes = first ? c.packetEnds[first - 1] : 0;
  out.rate = c.headers[first].sampleRate;
  out.headers.assign(c.headers.begin() + ptrdiff_t(first), c.headers.end());
  out.samples.assign(c.samples.begin() + ptrdiff_t(skipFrames * 2), c.samples.end());
  for (size_t i = first; i < c.packetEnds.size(); ++i) {
    out.packetEnds.push_back(c.packetEnds[i] - skipBytes);
    out.packetFrames.push_back(c.packetFrames[i] - skipFrames);
  }
  out.corrupt = c.corrupt;
  out.trailing = c.trailing;
  return out;
}

// Catches a capture that goes on marking its packets with the rate it started at after the
// graph's rate changed mid-capture (44.1 kHz audio marked 48000: a 440 Hz tone reads as
// 479 Hz), or rebuilds without its lines: the runner's INFO line, then READY at the new rate.
TEST_F(AppAudioTapPipeWire, GraphRateChangeMidCaptureReachesThePackets) {
  ToneApp app(stereoTones("app.rerate", 440, 554, 0.5));
  ASSERT_TRUE(app.ready());
  struct Case {
    std::vector<std::string> args;
    std::string rebuilt;
    std::string ready48, ready44;
  };
  const std::string pid = std::to_string(app.pid());
  const std::string appReady = "READY: CoreAudio Process Tap active for Application (PID " + pid +
                               ") at %u Hz Stereo Float32 (Strict App Isolation) [Stereo mixdown]";
  const auto at = [](const std::string& format, unsigned rate) {
    char text[256];
    std::snprintf(text, sizeof text, format.c_str(), rate);
    return std::string(text);
  };
  const std::vector<Case> cases = {
      {{"capture", "app", pid},
       "INFO: App capture rebuilt after a sample rate change.",
       at(appReady, 48000),
       at(appReady, 44100)},
      {{"capture", "global"},
       "INFO: Global capture rebuilt after a sample rate change.",
       "READY: CoreAudio Global Tap active on tape2e.speakers at 48000 Hz Stereo Float32 "
       "(Excluding Tiralo)",
       "READY: CoreAudio Global Tap active on tape2e.speakers at 44100 Hz Stereo Float32 "
       "(Excluding Tiralo)"},
      {{"capture", "device", "tape2e.speakers"},
       "INFO: Device output capture rebuilt after a sample rate change.",
       "READY: Multichannel Device Output Tap active on tape2e.speakers [Channels L:1 R:2] at "
       "48000 Hz",
       "READY: Multichannel Device Output Tap active on tape2e.speakers [Channels L:1 R:2] at "
       "44100 Hz"},
  };
  bool forced = false;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.args[1]);
    if (forced) {
      // Back to 48 kHz before the next capture starts (a running graph that is no longer
      // forced keeps the rate it runs at).
      ASSERT_EQ(session_.run("pw-metadata -n settings 0 clock.force-rate 48000 >/dev/null"), 0);
      ASSERT_TRUE(app.waitLine("RATE 48000")) << "the graph did not return to 48 kHz";
    }
    auto tap = startTap(k.args);
    ChildProcess::Line ready;
    ASSERT_TRUE(tap->waitForLine("READY:", ready)) << tap->stderrText();
    ASSERT_EQ(ready.text, k.ready48);
    ASSERT_TRUE(waitForMore(*tap, kSecond / 2));
    ASSERT_EQ(session_.run("pw-metadata -n settings 0 clock.force-rate 44100 >/dev/null"), 0);
    forced = true;
    ASSERT_TRUE(app.waitLine("RATE 44100")) << "the graph did not take the forced rate";
    ASSERT_TRUE(tap->waitForText(k.ready44, 5s)) << tap->stderrText();
    // The new tap's links settle, then a second at the new rate.
    ASSERT_TRUE(waitForMore(*tap, 44100 * 8 / 8));
    const size_t from = tap->stdoutSize();
    ASSERT_TRUE(waitForMore(*tap, 44100 * 8));
    const size_t to = tap->stdoutSize();
    tap->signal(SIGTERM);
    const auto exit = tap->waitExit();
    EXPECT_TRUE(exit.exited && exit.code == 0) << tap->stderrText();

    const auto lines = texts(*tap);
    std::vector<std::string> readies;
    for (size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].rfind("READY:", 0) == 0) readies.push_back(lines[i]);
      EXPECT_NE(lines[i].rfind("WARN:", 0), 0u) << lines[i];
      EXPECT_NE(lines[i].rfind("ERROR:", 0), 0u) << lines[i];
      if (lines[i] == k.ready44) {
        EXPECT_EQ(lines.at(i - 1), k.rebuilt);
      }
    }
    EXPECT_EQ(readies, (std::vector<std::string>{k.ready48, k.ready44})) << tap->stderrText();

    const Capture all = decode(tap->stdoutBytes());
    const Capture c = captureFrom(all, from);
    expectWellFormed(c, 44100);
    const size_t end = c.framesBefore(to - from);
    // Marked with the wrong rate, the 440 Hz tone would read as 479 Hz.
    expectTones(c, 0, end, {{{440, 0.5}, {479, 0}}, {{554, 0.5}, {603, 0}}});
  }
}

// Catches a process without any PipeWire stream taken for capturable (a tap on nothing), or
// the fallback lines wrong: the WARN line, the announced fallback's INFO line only for
// "app", and, as the process has no window and no audio stream for the screen-capture
// fallback either, its "not found" ERROR line with status 1.
TEST_F(AppAudioTapPipeWire, ProcessWithoutAudioFallsBack) {
  ChildProcess silent("/bin/sleep", {"30"});
  ASSERT_TRUE(silent.started());
  const std::string pid = std::to_string(silent.pid());
  const std::string warn = "WARN: No CoreAudio process objects found for Application (PID " + pid +
                           "). Will fallback to ScreenCaptureKit.";
  const std::string info =
      "INFO: Falling back to ScreenCaptureKit audio tap for Application (PID " + pid + ")...";
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> head;
  };
  for (const Case& k :
       {Case{{"capture", "app", pid}, {warn, info}}, Case{{"capture", pid}, {warn}}}) {
    SCOPED_TRACE(k.args[1]);
    auto tap = startTap(k.args);
    const auto exit = tap->waitExit();
    EXPECT_TRUE(exit.exited && exit.code == 1) << tap->stderrText();
    EXPECT_TRUE(tap->stdoutBytes().empty());
    auto lines = texts(*tap);
    ASSERT_EQ(lines.size(), k.head.size() + 1) << tap->stderrText();
    EXPECT_EQ(lines.back(),
              "ERROR: Target application (PID " + pid + ") not found in shareable content.");
    lines.pop_back();
    EXPECT_EQ(lines, k.head);
  }
}

// Catches a program that survives its reader going away, or reports it: with SIGPIPE at its
// default action the next packet write ends the program by that signal, without a line.
TEST_F(AppAudioTapPipeWire, ReaderGoneEndsTheProgramByBrokenPipe) {
  ToneApp app(stereoTones("app.closing", 440, 440, 0.5));
  ASSERT_TRUE(app.ready());
  const std::vector<std::vector<std::string>> modes = {
      {"capture", "app", std::to_string(app.pid())},
      {"capture", "device", "tape2e.speakers"},
      {"capture", "global"},
  };
  for (const auto& args : modes) {
    SCOPED_TRACE(args[1]);
    auto tap = startTap(args);
    ChildProcess::Line ready;
    ASSERT_TRUE(tap->waitForLine("READY:", ready)) << tap->stderrText();
    ASSERT_TRUE(waitForMore(*tap, kSecond / 10));
    const std::string before = tap->stderrText();
    tap->closeStdout();
    const auto exit = tap->waitExit(5s);
    EXPECT_TRUE(exit.signaled && exit.code == SIGPIPE)
        << "exited " << exit.exited << " code " << exit.code;
    EXPECT_EQ(tap->stderrText(), before);
  }
}

// Catches a stop sequence that hangs on a writer blocked by a stalled reader: SIGTERM gives
// up on the writer after 250 ms with its line, and the program still ends with status 0.
TEST_F(AppAudioTapPipeWire, SigtermWithAStalledReaderDetachesTheWriter) {
  ToneApp app(stereoTones("app.stalled", 440, 440, 0.5));
  ASSERT_TRUE(app.ready());
  auto tap = startTap({"capture", "app", std::to_string(app.pid())});
  ChildProcess::Line ready;
  ASSERT_TRUE(tap->waitForLine("READY:", ready)) << tap->stderrText();
  tap->pauseStdout();
  // A full pipe and ring: at 48 kHz the pipe's 64 KiB and 16 packets are gone in well under
  // a second.
  std::this_thread::sleep_for(1500ms);
  const auto sent = ChildProcess::Clock::now();
  tap->signal(SIGTERM);
  const auto exit = tap->waitExit(5s);
  ASSERT_TRUE(exit.exited) << tap->stderrText();
  EXPECT_EQ(exit.code, 0);
  EXPECT_LT(exit.at - sent, 2s);
  const auto lines = texts(*tap);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(),
            "WARN: Audio output writer did not exit within 250 ms; detaching and continuing "
            "shutdown.");
}

}  // namespace
}  // namespace tiralo
