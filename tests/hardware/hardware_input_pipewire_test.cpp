// The shipped tiralo-hardware-input against a private PipeWire session, run as the host
// application runs it: a child process whose TLHW packets and status lines are checked.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <thread>

#include "platform/audio/pipewire/PipeWireAudioSystem.h"
#include "tests/support/PwTestSupport.h"
#include "tools/PacketSummary.h"

namespace tiralo {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::PwSession;
using testing::ToneNode;
using testing::ToneSpec;
using testing::wait_until;

const std::string kProgram = std::string(TIRALO_BIN_DIR) + "/tiralo-hardware-input";

struct ChannelExpect {
  double freq;  // 0: silent
  double amp;
};

// Interleaved samples of every packet in the stream, and its channel count.
std::vector<float> all_samples(const std::vector<uint8_t>& bytes, unsigned& channels) {
  PacketReader reader;
  reader.feed(bytes.data(), bytes.size());
  PacketReader::Packet p;
  std::vector<float> out;
  channels = 0;
  while (reader.next(p)) {
    channels = p.header.channels;
    out.insert(out.end(), p.samples.begin(), p.samples.end());
  }
  return out;
}

// Seams where the channel's sine breaks the recurrence x[n] = 2cos(w)x[n-1] - x[n-2], which an
// unbroken sine keeps to rounding error: a dropped, repeated, reordered or silent block breaks
// it at its edges by about the tone's amplitude. Returns the number of breaks.
size_t sine_breaks(const std::vector<float>& interleaved, unsigned channels, unsigned channel,
                   double freq, double amp, double rate) {
  const double k = 2 * std::cos(2 * M_PI * freq / rate);
  size_t breaks = 0, lastBreak = 0;
  const size_t frames = channels ? interleaved.size() / channels : 0;
  for (size_t n = 2; n < frames; ++n) {
    const double x0 = interleaved[(n - 2) * channels + channel];
    const double x1 = interleaved[(n - 1) * channels + channel];
    const double x2 = interleaved[n * channels + channel];
    if (std::fabs(x2 - (k * x1 - x0)) < amp * 0.02) continue;
    if (breaks == 0 || n > lastBreak + 2) ++breaks;  // one break touches up to 3 samples
    lastBreak = n;
  }
  return breaks;
}

class HardwareInputPipeWireTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(session_.ok()) << session_.error();
    ASSERT_EQ(access(kProgram.c_str(), X_OK), 0) << kProgram;
  }

  // Starts the source under test (four channels, one silent) and a decoy that must never
  // be what is captured; waits until the backend lists both and the mic is the default.
  void startSources() {
    mic_ = std::make_unique<ToneNode>(ToneSpec{"pwhw.mic",
                                               "Studio Mic Pair",
                                               4,
                                               {"0:440:0.5", "1:1000:0.25", "3:2500:0.8"},
                                               {"--priority", "3000"}});
    decoy_ =
        std::make_unique<ToneNode>(ToneSpec{"pwhw.decoy",
                                            "Decoy Line",
                                            4,
                                            {"0:300:0.9", "1:300:0.9", "2:300:0.9", "3:300:0.9"},
                                            {"--priority", "100"}});
    ASSERT_TRUE(mic_->ready() && decoy_->ready());
    std::string error;
    auto sys = audio::pipewire_audio_system_connect(error);
    ASSERT_TRUE(sys) << error;
    ASSERT_TRUE(wait_until(
        [&] {
          audio::ObjectID def = 0;
          std::string uid;
          if (sys->getDefaultInputDevice(def) != 0 || def == 0) return false;
          micId_ = def;
          return sys->getDeviceUID(def, uid) == 0 && uid == "pwhw.mic";
        },
        5s))
        << "the mic never became the default source";
  }

  // Checks a clean TLHW stream with the mic's tones on each channel.
  void expectMicTones(const std::vector<uint8_t>& bytes, uint32_t rate) {
    PacketSummary summary;
    summary.feed(bytes.data(), bytes.size());
    summary.finish();
    ASSERT_EQ(summary.exitStatus(), 0);
    ASSERT_GT(summary.packets(), 10u);
    // At least a second of audio for the frequency estimate.
    ASSERT_GT(summary.frames(), rate);
    PacketReader reader;
    reader.feed(bytes.data(), bytes.size());
    PacketReader::Packet p;
    while (reader.next(p)) {
      ASSERT_EQ(p.header.magic, kTlhwMagic);
      ASSERT_EQ(p.header.sampleRate, rate);
      ASSERT_EQ(p.header.channels, 4u);
      ASSERT_LE(p.header.frames, 1024u);
    }
    const ChannelExpect expect[4] = {{440, 0.5}, {1000, 0.25}, {0, 0}, {2500, 0.8}};
    expectContinuous(bytes, 0, 440, 0.5, rate);
    ASSERT_EQ(summary.channels().size(), 4u);
    for (unsigned c = 0; c < 4; ++c) {
      SCOPED_TRACE("channel " + std::to_string(c));
      const auto& ch = summary.channels()[c];
      if (expect[c].amp == 0) {
        EXPECT_LT(ch.peak, 1e-4);
        continue;
      }
      EXPECT_NEAR(ch.frequency, expect[c].freq, expect[c].freq * 0.01);
      EXPECT_NEAR(ch.peak, expect[c].amp, expect[c].amp * 0.02);
      EXPECT_NEAR(std::sqrt(ch.sumSquares / double(ch.samples)), expect[c].amp / std::sqrt(2.0),
                  expect[c].amp * 0.03);
    }
  }

  // Every block of the channel follows the one before: no gap, repeat or reordering. On a
  // heavily shared machine (load 9 on 2 cores while these tests were written) a late node now
  // and then costs a block (seen: up to 2 breaks in 1.5 s, usually none), so up to one break
  // per second passes; a capture that loses, repeats or rejects blocks of its own breaks at
  // nearly every block (20 to 47 a second), far above that.
  static void expectContinuous(const std::vector<uint8_t>& bytes, unsigned channel, double freq,
                               double amp, uint32_t rate) {
    unsigned channels = 0;
    const std::vector<float> samples = all_samples(bytes, channels);
    ASSERT_GT(channels, channel);
    const double seconds = double(samples.size() / channels) / rate;
    EXPECT_LE(sine_breaks(samples, channels, channel, freq, amp, rate), 1 + size_t(seconds))
        << "the " << freq << " Hz sine on channel " << channel << " breaks in " << seconds << " s";
  }

  std::string readyLine(uint32_t rate) const {
    return "READY: TLHW/1 AUHAL capture active on 'Studio Mic Pair' (ID " + std::to_string(micId_) +
           ") at " + std::to_string(rate) + " Hz Float32, 4 channels, 1024 frames per slice";
  }

  PwSession session_;
  std::unique_ptr<ToneNode> mic_, decoy_;
  audio::ObjectID micId_ = 0;
};

// Catches capturing the wrong device for an argument form, swapped or missing channels,
// wrong levels or rate in the packets, and an unclean stop on SIGTERM.
TEST_F(HardwareInputPipeWireTest, CapturesPerChannelTonesByDefaultUidNameAndId) {
  startSources();
  const std::vector<std::vector<std::string>> argumentForms = {
      {}, {"default"}, {"pwhw.mic"}, {"mic PAIR"}, {std::to_string(micId_)}};
  for (const auto& args : argumentForms) {
    SCOPED_TRACE(args.empty() ? "(no argument)" : args[0]);
    ChildProcess prog(kProgram, args, {});
    ASSERT_TRUE(prog.started());
    ChildProcess::Line ready;
    ASSERT_TRUE(prog.waitForLine("READY:", ready)) << prog.stderrText();
    EXPECT_EQ(ready.text, readyLine(48000));
    // 1.5 s of audio, then the host's SIGTERM.
    ASSERT_TRUE(wait_until([&] { return prog.stdoutSize() > 48000 * 16 * 3 / 2; }, 8s));
    prog.signal(SIGTERM);
    const auto exit = prog.waitExit();
    ASSERT_TRUE(exit.exited);
    EXPECT_FALSE(exit.signaled);
    EXPECT_EQ(exit.code, 0);
    EXPECT_EQ(prog.stderrText(),
              "[CoreAudioCapture] Starting capture on 'Studio Mic Pair' (ID " +
                  std::to_string(micId_) + ", 4 physical channels)\n" + readyLine(48000) +
                  "\n[CoreAudioCapture] Stopping capture...\n[CoreAudioCapture] Stopped.\n");
    expectMicTones(prog.stdoutBytes(), 48000);
  }
}

// Catches a capture that does not follow the device's own rate after a rate change.
TEST_F(HardwareInputPipeWireTest, CapturesAtTheDeviceRateAfterARateChange) {
  startSources();
  ASSERT_EQ(session_.run("pw-metadata -n settings 0 clock.force-rate 44100 >/dev/null"), 0);
  ChildProcess prog(kProgram, {"pwhw.mic"}, {});
  ChildProcess::Line ready;
  ASSERT_TRUE(prog.waitForLine("READY:", ready)) << prog.stderrText();
  EXPECT_EQ(ready.text, readyLine(44100));
  ASSERT_TRUE(wait_until([&] { return prog.stdoutSize() > 44100 * 16 * 3 / 2; }, 8s));
  prog.signal(SIGINT);
  const auto exit = prog.waitExit();
  EXPECT_EQ(exit.code, 0);
  expectMicTones(prog.stdoutBytes(), 44100);
}

// Catches a capture that goes on (or moves to another source) when its node is destroyed.
TEST_F(HardwareInputPipeWireTest, DestroyedSourceEndsWithDeviceLostAndStatus3) {
  startSources();
  ChildProcess prog(kProgram, {"pwhw.mic"}, {});
  ChildProcess::Line ready;
  ASSERT_TRUE(prog.waitForLine("READY:", ready)) << prog.stderrText();
  ASSERT_TRUE(wait_until([&] { return prog.stdoutSize() > 48000 * 16 / 2; }, 8s));
  const auto killedAt = ChildProcess::Clock::now();
  mic_->stop();
  ChildProcess::Line lost;
  ASSERT_TRUE(prog.waitForLine("DEVICE_LOST:", lost, 5s)) << prog.stderrText();
  const std::string prefix = "DEVICE_LOST: device no longer alive on 'Studio Mic Pair' (ID " +
                             std::to_string(micId_) + ") after ";
  EXPECT_EQ(lost.text.rfind(prefix, 0), 0u) << lost.text;
  EXPECT_NE(lost.text.find(" successful render(s); stopping capture."), std::string::npos);
  // The liveness probe runs about every 500 ms.
  EXPECT_LT(lost.at - killedAt, 2s);
  const auto exit = prog.waitExit();
  EXPECT_EQ(exit.code, 3);
  // Nothing from the decoy got into the stream after the loss.
  PacketSummary summary;
  const auto bytes = prog.stdoutBytes();
  summary.feed(bytes.data(), bytes.size());
  summary.finish();
  EXPECT_EQ(summary.exitStatus(), 0);
  ASSERT_EQ(summary.channels().size(), 4u);
  EXPECT_LT(summary.channels()[2].peak, 1e-4) << "decoy audio captured";
}

// Catches a hang, a crash or a wrong message when the device is unknown or no PipeWire
// is running at all.
TEST_F(HardwareInputPipeWireTest, SetUpFailuresExitWithStatus1) {
  startSources();
  {
    ChildProcess prog(kProgram, {"no such device"}, {});
    const auto exit = prog.waitExit();
    EXPECT_EQ(exit.code, 1);
    EXPECT_EQ(prog.stderrText(),
              "[CoreAudioCapture] Requested input device 'no such device' was not found.\n"
              "[CoreAudioCapture] No valid audio device found for capture.\n");
    EXPECT_EQ(prog.stdoutSize(), 0u);
  }
  char tmpl[] = "/tmp/tiralo-nopw.XXXXXX";
  ASSERT_TRUE(mkdtemp(tmpl));
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, std::vector<std::string>{"pwhw.mic"}}) {
    ChildProcess prog(
        kProgram, args,
        {std::string("XDG_RUNTIME_DIR=") + tmpl, std::string("PIPEWIRE_RUNTIME_DIR=") + tmpl},
        {"PIPEWIRE_REMOTE"});
    const auto exit = prog.waitExit();
    EXPECT_EQ(exit.code, 1);
    // Why first (the socket is not there), then the usual failure line.
    EXPECT_EQ(prog.stderrText(),
              "[CoreAudioCapture] Cannot connect to PipeWire: " + std::string(strerror(EHOSTDOWN)) +
                  ".\n[CoreAudioCapture] No valid audio device found for capture.\n");
    EXPECT_EQ(prog.stdoutSize(), 0u);
  }
  rmdir(tmpl);
}

// Catches a helper that dies of SIGPIPE or keeps running when the host stops reading.
TEST_F(HardwareInputPipeWireTest, ClosedStdoutEndsCleanly) {
  startSources();
  ChildProcess prog(kProgram, {"pwhw.mic"}, {});
  ChildProcess::Line ready;
  ASSERT_TRUE(prog.waitForLine("READY:", ready)) << prog.stderrText();
  prog.closeStdout();
  const auto exit = prog.waitExit();
  ASSERT_TRUE(exit.exited);
  EXPECT_FALSE(exit.signaled);
  EXPECT_EQ(exit.code, 0);
  EXPECT_NE(prog.stderrText().find("[CoreAudioCapture] stdout closed; stopping capture.\n"),
            std::string::npos);
}

// Catches the stream following a node's name: of two nodes sharing a node.name (two identical
// interfaces), the one chosen by its ID must be the one recorded.
TEST_F(HardwareInputPipeWireTest, RecordsTheNodeChosenByIdWhenTwoShareAName) {
  ToneNode a(ToneSpec{"pwhw.twin", "Twin A", 2, {"0:300:0.5"}, {}});
  ToneNode b(ToneSpec{"pwhw.twin", "Twin B", 2, {"0:700:0.5"}, {}});
  ASSERT_TRUE(a.ready() && b.ready());
  std::string error;
  auto sys = audio::pipewire_audio_system_connect(error);
  ASSERT_TRUE(sys) << error;
  std::map<std::string, audio::ObjectID> ids;
  ASSERT_TRUE(wait_until(
      [&] {
        std::vector<audio::ObjectID> devices;
        if (sys->getDevices(devices) != 0) return false;
        for (audio::ObjectID id : devices) {
          std::string name;
          if (sys->getDeviceName(id, name) == 0) ids[name] = id;
        }
        return ids.count("Twin A") && ids.count("Twin B");
      },
      5s));
  for (const auto& [name, freq] : {std::pair<std::string, double>{"Twin A", 300},
                                   std::pair<std::string, double>{"Twin B", 700}}) {
    SCOPED_TRACE(name);
    ChildProcess prog(kProgram, {std::to_string(ids[name])}, {});
    ChildProcess::Line ready;
    ASSERT_TRUE(prog.waitForLine("READY:", ready)) << prog.stderrText();
    EXPECT_NE(ready.text.find("'" + name + "' (ID " + std::to_string(ids[name]) + ")"),
              std::string::npos)
        << ready.text;
    ASSERT_TRUE(wait_until([&] { return prog.stdoutSize() > 48000 * 8 * 3 / 2; }, 8s));
    prog.signal(SIGTERM);
    EXPECT_EQ(prog.waitExit().code, 0);
    PacketSummary summary;
    const auto bytes = prog.stdoutBytes();
    summary.feed(bytes.data(), bytes.size());
    summary.finish();
    ASSERT_EQ(summary.channels().size(), 2u);
    EXPECT_NEAR(summary.channels()[0].frequency, freq, freq * 0.01) << "the namesake recorded";
  }
}

// Catches a legal change of the graph's cycle (another client or a forced quantum) ending the
// capture with WARN lines and a false DEVICE_LOST, and blocks lost across the change.
TEST_F(HardwareInputPipeWireTest, QuantumChangesDuringCaptureKeepTheStreamWhole) {
  startSources();
  ChildProcess prog(kProgram, {"pwhw.mic"}, {});
  ChildProcess::Line ready;
  ASSERT_TRUE(prog.waitForLine("READY:", ready)) << prog.stderrText();
  EXPECT_EQ(ready.text, readyLine(48000));
  for (const char* quantum : {"2048", "512", "2048", "0"}) {
    ASSERT_EQ(session_.run(std::string("pw-metadata -n settings 0 clock.force-quantum ") + quantum +
                           " >/dev/null"),
              0);
    const size_t before = prog.stdoutSize();
    // Well over the two seconds after which a capture without renders counts as lost.
    ASSERT_TRUE(wait_until([&] { return prog.stdoutSize() > before + 48000 * 16 * 3 / 4; }, 8s))
        << quantum << ": " << prog.stderrText();
  }
  std::this_thread::sleep_for(2500ms);
  prog.signal(SIGTERM);
  const auto exit = prog.waitExit();
  EXPECT_EQ(exit.code, 0);
  EXPECT_EQ(prog.stderrText(),
            "[CoreAudioCapture] Starting capture on 'Studio Mic Pair' (ID " +
                std::to_string(micId_) + ", 4 physical channels)\n" + readyLine(48000) +
                "\n[CoreAudioCapture] Stopping capture...\n[CoreAudioCapture] Stopped.\n");
  PacketReader reader;
  const auto bytes = prog.stdoutBytes();
  reader.feed(bytes.data(), bytes.size());
  PacketReader::Packet p;
  std::set<uint32_t> sizes;
  while (reader.next(p)) sizes.insert(p.header.frames);
  EXPECT_TRUE(sizes.count(2048) && sizes.count(512)) << "the forced quanta never took effect";
  expectContinuous(bytes, 0, 440, 0.5, 48000);
  expectContinuous(bytes, 3, 2500, 0.8, 48000);
}

// Catches a name that matches a sound card's output side (listed first) winning over its input
// side of the same name, which ends in "has 0 input channels".
TEST_F(HardwareInputPipeWireTest, NameMatchPicksTheInputSideOfACard) {
  ToneNode sink(ToneSpec{"pwhw.card.out", "Studio Interface", 2, {}, {"--sink"}});
  ASSERT_TRUE(sink.ready());
  ToneNode source(ToneSpec{"pwhw.card.in", "Studio Interface", 2, {"0:440:0.5"}, {}});
  ASSERT_TRUE(source.ready());
  std::string error;
  auto sys = audio::pipewire_audio_system_connect(error);
  ASSERT_TRUE(sys) << error;
  audio::ObjectID sourceId = 0;
  ASSERT_TRUE(wait_until(
      [&] {
        std::vector<audio::ObjectID> devices;
        if (sys->getDevices(devices) != 0 || devices.size() < 2) return false;
        for (audio::ObjectID id : devices) {
          std::string uid;
          if (sys->getDeviceUID(id, uid) == 0 && uid == "pwhw.card.in") sourceId = id;
        }
        return sourceId != 0;
      },
      5s));
  ChildProcess prog(kProgram, {"studio interface"}, {});
  ChildProcess::Line ready;
  ASSERT_TRUE(prog.waitForLine("READY:", ready)) << prog.stderrText();
  EXPECT_EQ(ready.text, "READY: TLHW/1 AUHAL capture active on 'Studio Interface' (ID " +
                            std::to_string(sourceId) +
                            ") at 48000 Hz Float32, 2 channels, 1024 frames per slice");
  prog.signal(SIGTERM);
  EXPECT_EQ(prog.waitExit().code, 0);
}

// Catches packets written into whatever descriptor takes number 1 (the PipeWire connection)
// when the program starts with standard output closed: it must capture on quietly.
TEST_F(HardwareInputPipeWireTest, ClosedStandardOutputAtStartIsNotReused) {
  startSources();
  ChildProcess prog("/bin/sh", {"-c", "exec \"$0\" pwhw.mic >&-", kProgram}, {});
  ChildProcess::Line ready;
  ASSERT_TRUE(prog.waitForLine("READY:", ready)) << prog.stderrText();
  EXPECT_EQ(ready.text, readyLine(48000));
  std::this_thread::sleep_for(2500ms);
  EXPECT_FALSE(prog.reap()) << "ended by itself: " << prog.stderrText();
  prog.signal(SIGTERM);
  const auto exit = prog.waitExit();
  EXPECT_FALSE(exit.signaled);
  EXPECT_EQ(exit.code, 0);
  EXPECT_EQ(prog.stderrText(),
            "[CoreAudioCapture] Starting capture on 'Studio Mic Pair' (ID " +
                std::to_string(micId_) + ", 4 physical channels)\n" + readyLine(48000) +
                "\n[CoreAudioCapture] Stopping capture...\n[CoreAudioCapture] Stopped.\n");
}

}  // namespace
}  // namespace tiralo
