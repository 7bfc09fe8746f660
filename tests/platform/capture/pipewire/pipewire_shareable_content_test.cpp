// The PipeWire screen-capture audio fallback against a private desktop: real applications
// (child processes with windows and PipeWire playback streams), what the content lists and
// what a capture stream aimed at one of them hears.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/SerialQueue.h"
#include "platform/capture/pipewire/PipeWireShareableContent.h"
#include "platform/workspace/x11/X11Workspace.h"
#include "tests/support/TestDesktop.h"

namespace {

using namespace tiralo;
using namespace tiralo::capture;
using tiralo::testing::ChildProcess;
using tiralo::testing::TestDesktop;

DisplayLister xDisplays() {
  return [] {
    std::vector<ShareableDisplay> out;
    for (const auto& s : workspace::x11Screens()) out.push_back({s.number, s.width, s.height});
    return out;
  };
}

// Level of one frequency in a mono signal (Goertzel), as a sine's peak amplitude.
double levelAt(const std::vector<float>& x, double freq, double rate) {
  if (x.empty()) return 0;
  const double w = 2 * M_PI * freq / rate, c = 2 * std::cos(w);
  double s1 = 0, s2 = 0;
  for (float v : x) {
    const double s0 = v + c * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  const double power = s1 * s1 + s2 * s2 - c * s1 * s2;
  return 2 * std::sqrt(std::max(power, 0.0)) / double(x.size());
}

// Collects what the stream delivers: left and right, the rates seen, and a stop.
class Recorder : public StreamOutput, public StreamDelegate {
 public:
  void didOutputSampleBuffer(CaptureStream&, const SampleBuffer& buffer, OutputType type) override {
    audio::AudioBuffer room[2];
    audio::AudioBufferList list;
    double rate = 0;
    std::lock_guard<std::mutex> lock(m);
    if (type != OutputType::Audio || !buffer.getAudioBufferList(room, 2, list) ||
        list.numberBuffers != 2) {
      ++malformed;
      return;
    }
    if (buffer.getFormatSampleRate(rate)) rates.push_back(rate);
    for (int k = 0; k < 2; ++k) {
      const auto* f = static_cast<const float*>(list.buffers[k].data);
      channel[k].insert(channel[k].end(), f, f + list.buffers[k].dataByteSize / sizeof(float));
    }
  }
  void didStopWithError(CaptureStream&, const std::string& description) override {
    std::lock_guard<std::mutex> lock(m);
    stops.push_back(description);
    cv.notify_all();
  }
  // The next n frames of the left channel from now on.
  std::vector<float> nextFrames(size_t n) {
    size_t from;
    {
      std::lock_guard<std::mutex> lock(m);
      from = channel[0].size();
    }
    tiralo::testing::wait_until(
        [&] {
          std::lock_guard<std::mutex> lock(m);
          return channel[0].size() >= from + n;
        },
        std::chrono::seconds(5));
    std::lock_guard<std::mutex> lock(m);
    const size_t end = std::min(channel[0].size(), from + n);
    return std::vector<float>(channel[0].begin() + long(from), channel[0].begin() + long(end));
  }
  std::mutex m;
  std::condition_variable cv;
  std::vector<float> channel[2];
  std::vector<double> rates;
  std::vector<std::string> stops;
  int malformed = 0;
};

// Waits (up to 5 s) until a 100 ms block of the recording satisfies done: links are made
// asynchronously, so a test measures once the change it made has arrived.
bool settle(Recorder& rec, const std::function<bool(const std::vector<float>&)>& done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < until) {
    const auto block = rec.nextFrames(4800);
    if (block.size() == 4800 && done(block)) return true;
  }
  return false;
}

bool hears(Recorder& rec, double freq) {
  return settle(rec, [freq](const std::vector<float>& x) { return levelAt(x, freq, 48000) > 0.2; });
}

StreamConfiguration audioConfiguration() {
  StreamConfiguration c;
  c.capturesAudio = true;
  c.sampleRate = 48000;
  c.channelCount = 2;
  c.excludesCurrentProcessAudio = true;
  return c;
}

class PipeWireContent : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(desktop.ok()) << desktop.error(); }
  std::unique_ptr<ChildProcess> app(const std::vector<std::string>& args) {
    auto a = desktop.startApp(args);
    EXPECT_TRUE(a) << desktop.error();
    return a;
  }
  TestDesktop desktop;
  workspace::X11Workspace workspace;
  PipeWireShareableContent service{workspace, xDisplays()};
};

// Catches an application missing from the content: windowed ones (with or without sound)
// and ones that only play audio; and displays not taken from the desktop.
TEST_F(PipeWireContent, ListsWindowedAndAudioOnlyApplications) {
  auto windowed = app({"--name", "Quiet Editor"});
  auto player = app({"--name", "Tone Player", "--tone", "440"});
  auto audioOnly = app({"--no-x", "--tone", "660"});
  ShareableContent content;
  std::string error;
  ASSERT_TRUE(service.getShareableContent(false, false, content, error)) << error;
  auto find = [&](pid_t pid) -> const ShareableApplication* {
    for (const auto& a : content.applications)
      if (a.processID == pid) return &a;
    return nullptr;
  };
  ASSERT_TRUE(find(windowed->pid()));
  EXPECT_EQ(find(windowed->pid())->applicationName, "Quiet Editor");
  ASSERT_TRUE(find(player->pid()));
  EXPECT_EQ(find(player->pid())->applicationName, "Tone Player");
  ASSERT_TRUE(find(audioOnly->pid()));
  EXPECT_EQ(find(audioOnly->pid())->applicationName, "x11-test-app");
  ASSERT_EQ(content.displays.size(), 1u);
  EXPECT_EQ(content.displays[0].width, 1280u);
  EXPECT_EQ(content.displays[0].height, 720u);
}

// Catches hearing other applications, losing the target's second stream opened mid-capture,
// the wrong rate, and a stream that stops (or goes quiet for good) when the target's
// streams end: the recording goes on, silent.
TEST_F(PipeWireContent, CapturesOnlyTheApplicationAndFollowsItsStreams) {
  auto target = app({"--name", "Target", "--tone", "440:0.4", "--later-tone", "2000:0.3:1"});
  auto other = app({"--name", "Other", "--tone", "1000:0.4"});
  auto audioOnly = app({"--no-x", "--tone", "3000:0.4"});
  ContentFilter filter;
  filter.display = {0, 1280, 720};
  filter.includedApplications = {{int32_t(target->pid()), "Target", ""}};
  Recorder rec;
  SerialQueue queue("tiralo.tap.audio");
  auto stream = service.createStream(filter, audioConfiguration(), &rec);
  ASSERT_TRUE(stream);
  std::string error;
  ASSERT_TRUE(stream->addStreamOutput(&rec, OutputType::Audio, queue, error)) << error;
  ASSERT_TRUE(stream->startCapture(error)) << error;
  ASSERT_TRUE(hears(rec, 440));
  auto x = rec.nextFrames(48000);
  ASSERT_EQ(x.size(), 48000u);
  EXPECT_NEAR(levelAt(x, 440, 48000), 0.4, 0.05);
  EXPECT_LT(levelAt(x, 1000, 48000), 0.01);
  EXPECT_LT(levelAt(x, 3000, 48000), 0.01);
  {
    std::lock_guard<std::mutex> lock(rec.m);
    ASSERT_FALSE(rec.rates.empty());
    for (double r : rec.rates) EXPECT_EQ(r, 48000);
    EXPECT_EQ(rec.malformed, 0);
    // Both sides carry the stereo tone.
    EXPECT_NEAR(
        levelAt(std::vector<float>(rec.channel[1].end() - 48000, rec.channel[1].end()), 440, 48000),
        0.4, 0.05);
  }

  // Other clients come and go (a volume applet, pw-record, ...): none of that ends the
  // recording.
  ASSERT_EQ(desktop.pw().run("for i in 1 2 3 4 5 6; do pw-cli info 0 >/dev/null; "
                             "timeout 0.2 pw-record --target 0 /dev/null; done 2>/dev/null; true"),
            0);

  target->signal(SIGUSR1);
  ASSERT_TRUE(target->waitForStdout(
      [](const std::vector<uint8_t>& out) {
        return std::string(out.begin(), out.end()).find("STREAM ") != std::string::npos;
      },
      std::chrono::seconds(10)));
  ASSERT_TRUE(hears(rec, 2000)) << "the second stream is not heard";
  x = rec.nextFrames(48000);
  EXPECT_NEAR(levelAt(x, 440, 48000), 0.4, 0.05);
  EXPECT_NEAR(levelAt(x, 2000, 48000), 0.3, 0.05) << "the second stream is not heard";

  target->signal(SIGTERM);
  target->waitExit();
  ASSERT_TRUE(settle(rec, [](const std::vector<float>& b) {
    return std::all_of(b.begin(), b.end(), [](float v) { return v == 0.f; });
  })) << "the recording stopped with the application";
  x = rec.nextFrames(48000);
  ASSERT_EQ(x.size(), 48000u) << "the recording stopped with the application";
  float peak = 0;
  for (float v : x) peak = std::max(peak, std::fabs(v));
  EXPECT_EQ(peak, 0.f);
  std::lock_guard<std::mutex> lock(rec.m);
  EXPECT_TRUE(rec.stops.empty());
}

// Catches a recording that loses the application when its stream moves to another device
// (the stream's ports are made anew in the new device's layout).
TEST_F(PipeWireContent, FollowsTheStreamToAnotherDevice) {
  ASSERT_EQ(desktop.pw().run("pw-cli create-node adapter '{ factory.name=support.null-audio-sink "
                             "node.name=quad-sink media.class=Audio/Sink object.linger=true "
                             "audio.position=[FL FR RL RR] }' >/dev/null"),
            0);
  auto target = app({"--name", "Target", "--tone", "440:0.4"});
  std::string node;
  ASSERT_TRUE(target->waitForStdout(
      [&](const std::vector<uint8_t>& out) {
        const std::string text(out.begin(), out.end());
        const size_t at = text.find("TONE ");
        if (at == std::string::npos || text.find('\n', at) == std::string::npos) return false;
        node = text.substr(at + 5, text.find('\n', at) - at - 5);
        return true;
      },
      std::chrono::seconds(5)));
  ContentFilter filter;
  filter.includedApplications = {{int32_t(target->pid()), "Target", ""}};
  Recorder rec;
  SerialQueue queue("tiralo.tap.audio");
  auto stream = service.createStream(filter, audioConfiguration(), &rec);
  std::string error;
  ASSERT_TRUE(stream->addStreamOutput(&rec, OutputType::Audio, queue, error));
  ASSERT_TRUE(stream->startCapture(error)) << error;
  ASSERT_TRUE(hears(rec, 440));
  ASSERT_EQ(desktop.pw().run("pw-metadata " + node + " target.object quad-sink >/dev/null"), 0);
  ASSERT_TRUE(tiralo::testing::wait_until(
      [&] {
        std::string links;
        desktop.pw().run("pw-link -l 2>/dev/null", &links);
        return links.find("quad-sink:playback_RL") != std::string::npos;
      },
      std::chrono::seconds(10)))
      << "the stream did not move";
  ASSERT_TRUE(hears(rec, 440)) << "the moved stream is lost";
  const auto x = rec.nextFrames(48000);
  EXPECT_GT(levelAt(x, 440, 48000), 0.3);
  std::lock_guard<std::mutex> lock(rec.m);
  EXPECT_TRUE(rec.stops.empty());
}

// Catches a sandboxed application (its own PID namespace, as Flatpak runs it) missed
// because it tells PipeWire and X11 its PID as its namespace counts (1).
TEST_F(PipeWireContent, CapturesASandboxedApplicationByItsRealPid) {
  auto launcher = desktop.startSandboxedApp({"--name", "Sandboxed", "--tone", "440:0.4"});
  ASSERT_TRUE(launcher) << desktop.error();
  const pid_t real = TestDesktop::sandboxedPid(*launcher);
  ASSERT_GT(real, 1);
  ShareableContent content;
  std::string error;
  ASSERT_TRUE(service.getShareableContent(false, false, content, error)) << error;
  ASSERT_EQ(content.applications.size(), 1u);
  EXPECT_EQ(content.applications[0].processID, real);
  ContentFilter filter;
  filter.includedApplications = {content.applications[0]};
  Recorder rec;
  SerialQueue queue("tiralo.tap.audio");
  auto stream = service.createStream(filter, audioConfiguration(), &rec);
  ASSERT_TRUE(stream->addStreamOutput(&rec, OutputType::Audio, queue, error));
  ASSERT_TRUE(stream->startCapture(error)) << error;
  ASSERT_TRUE(hears(rec, 440));
  EXPECT_NEAR(levelAt(rec.nextFrames(48000), 440, 48000), 0.4, 0.05);
}

// Catches a capture that starts on an application that plays nothing (and records nothing),
// and a missing server reported as anything but a failure with a reason.
TEST_F(PipeWireContent, StartFailsWithoutAnApplicationStream) {
  auto quiet = app({"--name", "Quiet Editor"});
  ContentFilter filter;
  filter.includedApplications = {{int32_t(quiet->pid()), "Quiet Editor", ""}};
  Recorder rec;
  SerialQueue queue("tiralo.tap.audio");
  auto stream = service.createStream(filter, audioConfiguration(), &rec);
  std::string error;
  ASSERT_TRUE(stream->addStreamOutput(&rec, OutputType::Audio, queue, error));
  EXPECT_FALSE(stream->startCapture(error));
  EXPECT_EQ(error, "Quiet Editor (PID " + std::to_string(quiet->pid()) +
                       ") has no audio output stream in PipeWire.");

  desktop.pw().stopDaemons();
  ShareableContent content;
  EXPECT_FALSE(service.getShareableContent(false, false, content, error));
  EXPECT_EQ(error.rfind("Cannot connect to the PipeWire server: ", 0), 0u) << error;
}

// Catches a server that goes away mid-capture going unnoticed (the recording silently
// dead) or reported more than once.
TEST_F(PipeWireContent, ServerGoneStopsTheStreamOnce) {
  auto target = app({"--name", "Target", "--tone", "440"});
  ContentFilter filter;
  filter.includedApplications = {{int32_t(target->pid()), "Target", ""}};
  Recorder rec;
  SerialQueue queue("tiralo.tap.audio");
  auto stream = service.createStream(filter, audioConfiguration(), &rec);
  std::string error;
  ASSERT_TRUE(stream->addStreamOutput(&rec, OutputType::Audio, queue, error));
  ASSERT_TRUE(stream->startCapture(error)) << error;
  rec.nextFrames(4800);
  desktop.pw().stopDaemons();
  std::unique_lock<std::mutex> lock(rec.m);
  ASSERT_TRUE(rec.cv.wait_for(lock, std::chrono::seconds(10), [&] { return !rec.stops.empty(); }));
  lock.unlock();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  lock.lock();
  EXPECT_EQ(rec.stops, std::vector<std::string>{"The PipeWire server went away."});
}

// Catches a recording that takes the graph's rate while the buffers say 48 kHz (every tone
// off pitch): at 44.1 kHz the stream still delivers 48 kHz, converted.
TEST_F(PipeWireContent, DeliversTheConfiguredRateWhateverTheGraphRuns) {
  ASSERT_EQ(desktop.pw().run("pw-metadata -n settings 0 clock.force-rate 44100 >/dev/null"), 0);
  auto target = app({"--name", "Target", "--tone", "1000:0.4"});
  ContentFilter filter;
  filter.includedApplications = {{int32_t(target->pid()), "Target", ""}};
  Recorder rec;
  SerialQueue queue("tiralo.tap.audio");
  auto stream = service.createStream(filter, audioConfiguration(), &rec);
  std::string error;
  ASSERT_TRUE(stream->addStreamOutput(&rec, OutputType::Audio, queue, error));
  ASSERT_TRUE(stream->startCapture(error)) << error;
  ASSERT_TRUE(hears(rec, 1000));
  const auto x = rec.nextFrames(48000);
  ASSERT_EQ(x.size(), 48000u);
  EXPECT_NEAR(levelAt(x, 1000, 48000), 0.4, 0.05);
  std::lock_guard<std::mutex> lock(rec.m);
  for (double r : rec.rates) EXPECT_EQ(r, 48000);
}

// Catches a capture node destroyed under the stream (as a session manager or the user can)
// going unreported.
TEST_F(PipeWireContent, DestroyedNodeStopsTheStream) {
  auto target = app({"--name", "Target", "--tone", "440"});
  ContentFilter filter;
  filter.includedApplications = {{int32_t(target->pid()), "Target", ""}};
  Recorder rec;
  SerialQueue queue("tiralo.tap.audio");
  auto stream = service.createStream(filter, audioConfiguration(), &rec);
  std::string error;
  ASSERT_TRUE(stream->addStreamOutput(&rec, OutputType::Audio, queue, error));
  ASSERT_TRUE(stream->startCapture(error)) << error;
  rec.nextFrames(4800);
  ASSERT_EQ(desktop.pw().run("pw-cli destroy tiralo-app-audio-capture >/dev/null 2>&1"), 0);
  std::unique_lock<std::mutex> lock(rec.m);
  ASSERT_TRUE(rec.cv.wait_for(lock, std::chrono::seconds(10), [&] { return !rec.stops.empty(); }));
  EXPECT_EQ(rec.stops.size(), 1u);
  EXPECT_FALSE(rec.stops[0].empty());
}

// Catches a channel of the application's stream fed to the wrong side of the recording.
TEST(PipeWireContentChannels, StereoInputsTable) {
  struct Case {
    const char* channel;
    unsigned index, want;
  } cases[] = {{"FL", 0, 1},   {"FR", 1, 2},   {"MONO", 0, 3}, {"FC", 2, 3},
               {"LFE", 3, 0},  {"RL", 4, 1},   {"RR", 5, 2},   {"AUX0", 0, 1},
               {"AUX1", 1, 2}, {"AUX2", 2, 1}, {"", 0, 1}};
  for (const auto& c : cases)
    EXPECT_EQ(stereoInputsFor(c.channel, c.index), c.want) << c.channel << " " << c.index;
}

}  // namespace
