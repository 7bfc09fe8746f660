// The remote voice path end to end, as the product runs it: the host application feeds
// tiralo-remote-producer a tone with clicks, the driver inside the audio server reads the
// voice segment, and tiralo-hardware-input records "Tiralo Remote". Once on the stand-in
// audio system (a scenario that loads the bundle) and once on a private PipeWire session
// whose daemon loads libpipewire-module-tiralo-remote.
//
// Latency here is what the host application sees: from handing a click to the producer to
// receiving the packet that carries it.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>

#include "CaptureProcess.h"
#include "ProducerProcess.h"
#include "tests/support/PwTestSupport.h"
#include "tools/PacketSummary.h"

namespace tiralo::drivertest {
namespace {

using namespace std::chrono;
using Clock = steady_clock;

const std::string kProducer = std::string(TIRALO_BIN_DIR) + "/tiralo-remote-producer";
constexpr uint64_t kClickEvery = 24000;  // frames: one click every 0.5 s
constexpr float kToneAmp = 0.25f;
constexpr float kClickThreshold = 0.6f;
constexpr float kSilence = 1e-6f;

double Ms(Clock::duration d) { return duration<double, std::milli>(d).count(); }

// Frames of the capture with the time each one reached the host.
struct Timeline {
  std::vector<float> left;
  std::vector<CaptureProcess::Packet> packets;

  Clock::time_point ArrivalOf(uint64_t frame) const {
    auto it = std::upper_bound(
        packets.begin(), packets.end(), frame,
        [](uint64_t f, const CaptureProcess::Packet& p) { return f < p.firstFrame; });
    return it == packets.begin() ? Clock::time_point{} : std::prev(it)->at;
  }
  // Frames that arrived within [from, to).
  std::pair<uint64_t, uint64_t> FramesArriving(Clock::time_point from, Clock::time_point to) const {
    uint64_t first = left.size(), last = 0;
    for (const auto& p : packets) {
      if (p.at < from || p.at >= to) continue;
      first = std::min(first, p.firstFrame);
      last = std::max(last, p.firstFrame + p.frames);
    }
    return first < last ? std::make_pair(first, last) : std::make_pair(uint64_t(0), uint64_t(0));
  }
  // Frame indices of clicks within a range (a click is one sample above the threshold).
  std::vector<uint64_t> Clicks(std::pair<uint64_t, uint64_t> range) const {
    std::vector<uint64_t> out;
    for (uint64_t f = range.first; f < range.second; ++f)
      if (left[f] > kClickThreshold && (out.empty() || f - out.back() > 4800)) out.push_back(f);
    return out;
  }
  // Latency of every click: arrival minus the latest hand-over of a click before it.
  std::vector<double> Latencies(const std::vector<uint64_t>& clicks,
                                const std::vector<Clock::time_point>& sent) const {
    std::vector<double> out;
    for (uint64_t c : clicks) {
      const Clock::time_point at = ArrivalOf(c);
      auto it = std::upper_bound(sent.begin(), sent.end(), at);
      if (it == sent.begin()) continue;
      out.push_back(Ms(at - *std::prev(it)));
    }
    return out;
  }
  int64_t LastSound(std::pair<uint64_t, uint64_t> range) const {
    for (uint64_t f = range.second; f > range.first; --f)
      if (std::fabs(left[f - 1]) > kSilence) return int64_t(f - 1);
    return -1;
  }
  int64_t FirstSound(std::pair<uint64_t, uint64_t> range) const {
    for (uint64_t f = range.first; f < range.second; ++f)
      if (std::fabs(left[f]) > kSilence) return int64_t(f);
    return -1;
  }
};

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Counts runs of four or more exact zeros inside a sounding range: dropouts.
int Dropouts(const Timeline& t, std::pair<uint64_t, uint64_t> range, int* frames) {
  int runs = 0, zeros = 0;
  *frames = 0;
  for (uint64_t f = range.first; f < range.second; ++f) {
    if (t.left[f] == 0.0f) {
      ++zeros;
      continue;
    }
    if (zeros >= 4) {
      ++runs;
      *frames += zeros;
    }
    zeros = 0;
  }
  return runs;
}

class EndToEnd : public ::testing::Test {
 protected:
  virtual bool StartCapture(CaptureProcess& capture) = 0;
  virtual const char* Backend() const = 0;

  // The whole story: a producer that is already running is heard with its clicks after
  // the consumer's margin; kill -9 silences it within 500 ms; the next producer, started
  // while the device runs, is heard again; its orderly stop withdraws the audio.
  void Run() {
    ProducerProcess first;
    ASSERT_TRUE(first.Start(kProducer, 1000.0, kToneAmp, 480, kClickEvery));
    std::this_thread::sleep_for(milliseconds(300));

    CaptureProcess capture;
    ASSERT_TRUE(StartCapture(capture));
    ASSERT_TRUE(capture.WaitReady(seconds(10))) << capture.StderrText();
    EXPECT_NE(capture.StderrText().find("'Tiralo Remote'"), std::string::npos)
        << capture.StderrText();
    const auto ready = Clock::now();
    std::this_thread::sleep_for(milliseconds(3000));
    const auto sent1 = first.clickTimes();
    const auto kill = Clock::now();
    first.Kill9();
    std::this_thread::sleep_for(milliseconds(1500));

    const auto start2 = Clock::now();
    ProducerProcess second;
    ASSERT_TRUE(second.Start(kProducer, 1000.0, kToneAmp, 480, kClickEvery));
    std::this_thread::sleep_for(milliseconds(2500));
    const auto sent2 = second.clickTimes();
    const auto stop2 = Clock::now();
    EXPECT_EQ(WEXITSTATUS(second.Stop()), 0);
    std::this_thread::sleep_for(milliseconds(500));
    EXPECT_EQ(capture.Stop(), 0) << capture.StderrText();
    EXPECT_FALSE(capture.Corrupt());
    EXPECT_EQ(capture.Channels(), 2u);

    Timeline t{capture.Left(), capture.Packets()};
    ASSERT_FALSE(t.packets.empty());

    // The first producer: clicks on time, the tone between them, no dropouts.
    auto run1 = t.FramesArriving(ready + milliseconds(200), kill);
    auto clicks1 = t.Clicks(run1);
    auto lat1 = t.Latencies(clicks1, sent1);
    EXPECT_GE(lat1.size(), 4u) << "clicks heard: " << clicks1.size();
    for (double ms : lat1) {
      // The consumer reads L = 1,536 frames (32 ms, three 512-frame cycles) behind the
      // writer; a click at the start of a 480-frame command is read L - 480 frames after
      // the command, give or take one device cycle: 11 to 33 ms, plus delivery. A late
      // writer on a busy machine eats into that margin for good, so single clicks may
      // come earlier; the median may not.
      EXPECT_GE(ms, 0.0);
      EXPECT_LE(ms, 300.0);
    }
    EXPECT_GE(Median(lat1), 10.0);
    // No dropouts; a writer starved once on a busy machine may cost one, after which the
    // consumer waits for its margin again. A consumer at the writer's heels drops out again
    // and again.
    int dropFrames1 = 0;
    EXPECT_LE(Dropouts(t, run1, &dropFrames1), 1) << dropFrames1 << " frames of dropouts";
    if (clicks1.size() >= 3) {
      const float* seg = t.left.data() + clicks1[1] + 100;
      const size_t n = 19200;  // 0.4 s between two clicks
      EXPECT_NEAR(tiralo_dominant_frequency(seg, n, 48000.0), 1000.0, 2.0);
      double sum = 0;
      for (size_t i = 0; i < n; ++i) sum += double(seg[i]) * seg[i];
      EXPECT_NEAR(std::sqrt(sum / double(n)), kToneAmp / std::sqrt(2.0), 0.01);
    }

    // kill -9: silence within 500 ms, and silence until the next producer.
    auto afterKill = t.FramesArriving(kill, start2);
    int64_t lastSound = t.LastSound({run1.first, afterKill.second});
    ASSERT_GE(lastSound, 0);
    const double silentAfterMs = Ms(t.ArrivalOf(uint64_t(lastSound)) - kill);
    EXPECT_LE(silentAfterMs, 600.0) << "the killed producer was heard for too long";
    auto quiet = t.FramesArriving(kill + milliseconds(700), start2);
    EXPECT_GT(quiet.second, quiet.first);
    EXPECT_EQ(t.LastSound(quiet), -1);

    // The next producer, started while the device runs: heard again, clicks arriving.
    auto run2 = t.FramesArriving(start2, stop2);
    int64_t firstSound = t.FirstSound(run2);
    ASSERT_GE(firstSound, 0) << "the next producer was never heard";
    const double heardAfterMs = Ms(t.ArrivalOf(uint64_t(firstSound)) - start2);
    EXPECT_LE(heardAfterMs, 1500.0);
    auto lat2 = t.Latencies(t.Clicks(run2), sent2);
    EXPECT_GE(lat2.size(), 3u);
    for (double ms : lat2) {
      EXPECT_GE(ms, 0.0);
      EXPECT_LE(ms, 300.0);
    }
    // Started while the device runs, the consumer waits until the writer is its margin
    // ahead, so it then plays with the same latency as for a producer that was running
    // first, and after the first second (start-up, priming) as free of dropouts.
    EXPECT_GE(Median(lat2), 10.0);
    int dropFrames2 = 0;
    const int drops2 = Dropouts(t, {uint64_t(firstSound), run2.second}, &dropFrames2);
    int steadyDropFrames2 = 0;
    EXPECT_LE(Dropouts(t, t.FramesArriving(start2 + seconds(1), stop2), &steadyDropFrames2), 1)
        << steadyDropFrames2 << " frames of dropouts after the first second";

    // Its orderly stop withdraws the audio at once.
    auto tail = t.FramesArriving(stop2 + milliseconds(300), Clock::now());
    EXPECT_EQ(t.LastSound(tail), -1);

    std::printf(
        "[%s] latency, producer running before the capture: %zu clicks, median %.1f ms, "
        "min %.1f ms, max %.1f ms\n"
        "[%s] latency, producer started while the device runs: %zu clicks, median %.1f ms, "
        "min %.1f ms, max %.1f ms; %d dropouts (%d frames) in %.1f s\n"
        "[%s] silent %.0f ms after kill -9; next producer heard %.0f ms after its start\n",
        Backend(), lat1.size(), Median(lat1), Min(lat1), Max(lat1), Backend(), lat2.size(),
        Median(lat2), Min(lat2), Max(lat2), drops2, dropFrames2,
        double(run2.second - uint64_t(firstSound)) / 48000.0, Backend(), silentAfterMs,
        heardAfterMs);
    RecordProperty("latency_median_ms", std::to_string(Median(lat1)));
    RecordProperty("latency_max_ms", std::to_string(Max(lat1)));
    RecordProperty("silent_after_kill_ms", std::to_string(silentAfterMs));
  }
  static double Min(const std::vector<double>& v) {
    return v.empty() ? 0 : *std::min_element(v.begin(), v.end());
  }
  static double Max(const std::vector<double>& v) {
    return v.empty() ? 0 : *std::max_element(v.begin(), v.end());
  }
};

// ---- Stand-in audio system ------------------------------------------------------------------

class StandInEndToEnd : public EndToEnd {
 protected:
  void TearDown() override {
    if (!scenario_.empty()) unlink(scenario_.c_str());
  }
  bool StartCapture(CaptureProcess& capture) override {
    char path[] = "/tmp/tiralo-driver-e2e-XXXXXX.json";
    int fd = mkstemps(path, 5);
    if (fd < 0) return false;
    close(fd);
    scenario_ = path;
    std::ofstream(scenario_) << R"({"devices": [{"id": 40, "name": "Built-in Microphone",
        "input": {"streams": [1]}}], "defaultInput": 40,
        "plugins": [{"path": ")"
                             << TIRALO_BIN_DIR << R"(/libTiraloRemote.so",
                     "factory": "TiraloRemote_Create"}]})";
    return capture.Start(std::string(TIRALO_SIM_DIR) + "/tiralo-hardware-input", {"Tiralo Remote"},
                         {"TIRALO_SIM_SCENARIO=" + scenario_});
  }
  const char* Backend() const override { return "stand-in"; }
  std::string scenario_;
};

// Catches any break on the stand-in path: the bundle not hosted, no IO, the wrong signal,
// late audio, a dead producer still heard, or a new producer not heard or heard with dropouts.
TEST_F(StandInEndToEnd, ToneAndClicksArriveOnTimeKillSilencesANewProducerIsHeard) { Run(); }

// ---- Private PipeWire session ----------------------------------------------------------------

class PipeWireEndToEnd : public EndToEnd {
 protected:
  void SetUp() override {
    // The daemon loads the module from this build (see 50-tiralo-remote.conf).
    session_ = std::make_unique<testing::PwSession>(testing::PwSession::Env{
        {"TIRALO_PW_CONF_D", TIRALO_PW_CONF_D}, {"PIPEWIRE_MODULE_DIR", TIRALO_PW_MODULE_DIR}});
    ASSERT_TRUE(session_->ok()) << session_->error();
    std::string nodes;
    ASSERT_EQ(session_->run("pw-cli ls Node", &nodes), 0);
    ASSERT_NE(nodes.find("node.name = \"Tiralo_Remote_Audio_Device_UID\""), std::string::npos)
        << nodes;
    ASSERT_NE(nodes.find("node.description = \"Tiralo Remote\""), std::string::npos) << nodes;
  }
  void TearDown() override { session_.reset(); }
  bool StartCapture(CaptureProcess& capture) override {
    return capture.Start(std::string(TIRALO_BIN_DIR) + "/tiralo-hardware-input",
                         {"Tiralo_Remote_Audio_Device_UID"}, {});
  }
  const char* Backend() const override { return "PipeWire"; }
  std::unique_ptr<testing::PwSession> session_;
};

// Catches any break on the real path: the module not loading, no Audio/Source node, no IO
// from the graph, the wrong signal, late audio, a dead producer still heard, or a new one
// not heard or heard with dropouts.
TEST_F(PipeWireEndToEnd, ToneAndClicksArriveOnTimeKillSilencesANewProducerIsHeard) { Run(); }

// What one recording of the device heard while the producer ran.
struct SessionFigures {
  size_t clicks = 0;
  double medianMs = 0, maxMs = 0;
  int dropouts = 0, dropFrames = 0;
};

// Records for as long as `record` runs; the figures count what arrived from `from` after the
// recorder was ready on (the first 300 ms are start-up).
SessionFigures RecordSession(ProducerProcess& producer, const std::function<void()>& record,
                             milliseconds from = milliseconds(300)) {
  CaptureProcess capture;
  SessionFigures f;
  EXPECT_TRUE(capture.Start(std::string(TIRALO_BIN_DIR) + "/tiralo-hardware-input",
                            {"Tiralo_Remote_Audio_Device_UID"}, {}));
  EXPECT_TRUE(capture.WaitReady(seconds(10))) << capture.StderrText();
  const auto ready = Clock::now();
  record();
  const auto end = Clock::now();
  const auto sent = producer.clickTimes();
  EXPECT_EQ(capture.Stop(), 0) << capture.StderrText();
  Timeline t{capture.Left(), capture.Packets()};
  auto run = t.FramesArriving(ready + from, end);
  auto lat = t.Latencies(t.Clicks(run), sent);
  f.clicks = lat.size();
  f.medianMs = Median(lat);
  f.maxMs = lat.empty() ? 0 : *std::max_element(lat.begin(), lat.end());
  f.dropouts = Dropouts(t, run, &f.dropFrames);
  return f;
}

// Latency bound of a recording: the consumer's margin (three periods: 32 ms at 512 frames,
// 64 ms when the graph runs at 1,024) plus a few periods of delivery; a reader left a ring
// behind is more than three times later.
constexpr double kSessionMedianMs = 100.0;
constexpr double kSessionMaxMs = 200.0;

// Catches a device that is on time only for the first recording: every later recorder of
// the node used to resume a whole ring behind the writer (a third of a second late, with a
// dropout whenever the writer overwrote the frame being read).
TEST_F(PipeWireEndToEnd, EveryRecordingOfOneProducerIsOnTime) {
  ProducerProcess producer;
  ASSERT_TRUE(producer.Start(kProducer, 1000.0, kToneAmp, 480, kClickEvery));
  std::this_thread::sleep_for(milliseconds(300));
  for (int session = 1; session <= 3; ++session) {
    SessionFigures f = RecordSession(producer, [] { std::this_thread::sleep_for(2500ms); });
    std::printf(
        "[PipeWire] recording %d: %zu clicks, median %.1f ms, max %.1f ms, %d dropouts "
        "(%d frames)\n",
        session, f.clicks, f.medianMs, f.maxMs, f.dropouts, f.dropFrames);
    EXPECT_GE(f.clicks, 3u) << "recording " << session;
    EXPECT_LE(f.medianMs, kSessionMedianMs) << "recording " << session;
    EXPECT_LE(f.maxMs, kSessionMaxMs) << "recording " << session;
    // A writer starved on a busy machine may cost a dropout or two; a reader at the oldest
    // frame of the ring drops out every time the writer overwrites it.
    EXPECT_LE(f.dropouts, 2) << "recording " << session << ": " << f.dropFrames << " frames";
    std::this_thread::sleep_for(milliseconds(300));
  }
  EXPECT_EQ(WEXITSTATUS(producer.Stop()), 0);
}

// Catches latency that only ever grows: after a 200 ms stall of the host and its backlog the
// voice must come back to its usual latency, not stay 200 ms late for the rest of the call.
TEST_F(PipeWireEndToEnd, AStallWithBacklogDoesNotLeaveTheVoiceLate) {
  ProducerProcess producer;
  ASSERT_TRUE(producer.Start(kProducer, 1000.0, kToneAmp, 480, kClickEvery));
  std::this_thread::sleep_for(milliseconds(300));
  // Counted from a second after the stall: the stall itself, the backlog and the skip back.
  SessionFigures f = RecordSession(
      producer,
      [&] {
        std::this_thread::sleep_for(1000ms);
        producer.Stall(200ms);
        std::this_thread::sleep_for(3500ms);
      },
      milliseconds(2200));
  std::printf("[PipeWire] stall with backlog: %zu clicks, median %.1f ms, max %.1f ms\n", f.clicks,
              f.medianMs, f.maxMs);
  EXPECT_GE(f.clicks, 3u);
  EXPECT_LE(f.medianMs, kSessionMedianMs);
  EXPECT_LE(f.maxMs, kSessionMaxMs);
  EXPECT_EQ(WEXITSTATUS(producer.Stop()), 0);
}

}  // namespace
}  // namespace tiralo::drivertest

namespace tiralo::drivertest {
namespace {

// Catches a device that stays on the old object after a clean producer restart (the new
// object under the name was only taken once the old one had gone stale: the first 0.4 s of
// the new session were lost): the new producer must be heard within its latency margin plus
// a discovery pass or two.
TEST_F(PipeWireEndToEnd, ACleanRestartIsHeardAtOnce) {
  CaptureProcess capture;
  ProducerProcess first;
  ASSERT_TRUE(first.Start(kProducer, 1000.0, kToneAmp, 480));
  ASSERT_TRUE(StartCapture(capture));
  ASSERT_TRUE(capture.WaitReady(seconds(10))) << capture.StderrText();
  std::this_thread::sleep_for(milliseconds(1500));
  EXPECT_EQ(WEXITSTATUS(first.Stop()), 0);  // orderly: its object and name go with it
  const auto start2 = Clock::now();
  ProducerProcess second;
  ASSERT_TRUE(second.Start(kProducer, 440.0, kToneAmp, 480));
  std::this_thread::sleep_for(milliseconds(1500));
  EXPECT_EQ(WEXITSTATUS(second.Stop()), 0);
  EXPECT_EQ(capture.Stop(), 0) << capture.StderrText();
  Timeline t{capture.Left(), capture.Packets()};
  auto run2 = t.FramesArriving(start2, Clock::now());
  const int64_t firstSound = t.FirstSound(run2);
  ASSERT_GE(firstSound, 0) << "the restarted producer was never heard";
  const double heardAfterMs = Ms(t.ArrivalOf(uint64_t(firstSound)) - start2);
  std::printf("[PipeWire] clean restart: the new producer heard %.0f ms after its start\n",
              heardAfterMs);
  EXPECT_LE(heardAfterMs, 250.0);
}

}  // namespace
}  // namespace tiralo::drivertest
