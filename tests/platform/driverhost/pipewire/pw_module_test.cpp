// libpipewire-module-tiralo-remote loaded by the daemon of a private PipeWire session: the
// node it publishes, and an ordinary recording client (pw-record) hearing the voice segment.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstring>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <thread>

#include "tests/support/ChildProcess.h"
#include "tests/support/PwTestSupport.h"
#include "tests/support/VoiceToneWriter.h"
#include "voice/VoiceTransport.h"

namespace tiralo {
namespace {

using namespace std::chrono;
using json = nlohmann::json;

class PwModule : public ::testing::Test {
 protected:
  void SetUp() override {
    // The daemon loads the module from this build (see 50-tiralo-remote.conf).
    session_ = std::make_unique<testing::PwSession>(testing::PwSession::Env{
        {"TIRALO_PW_CONF_D", TIRALO_PW_CONF_D}, {"PIPEWIRE_MODULE_DIR", TIRALO_PW_MODULE_DIR}});
    ASSERT_TRUE(session_->ok()) << session_->error();
  }
  void TearDown() override { session_.reset(); }
  // The props of the node named name, from pw-dump; null when there is none.
  json NodeProps(const std::string& name) {
    std::string out;
    if (session_->run("pw-dump", &out) != 0) return nullptr;
    json all = json::parse(out, nullptr, false);
    if (!all.is_array()) return nullptr;
    for (const json& o : all) {
      if (o.value("type", "") != "PipeWire:Interface:Node") continue;
      const json& props = o["info"]["props"];
      if (props.is_object() && props.value("node.name", "") == name) return props;
    }
    return nullptr;
  }
  std::unique_ptr<testing::PwSession> session_;
};

// Catches a module that does not publish the device, or publishes it under other names, as
// another class, or without its channel layout.
TEST_F(PwModule, PublishesTheDeviceAsAnAudioSourceNode) {
  json props = NodeProps("Tiralo_Remote_Audio_Device_UID");
  ASSERT_FALSE(props.is_null());
  EXPECT_EQ(props.value("node.description", ""), "Tiralo Remote");
  EXPECT_EQ(props.value("media.class", ""), "Audio/Source");
  EXPECT_EQ(props.value("audio.position", ""), "FL,FR");
  EXPECT_EQ(props.value("node.latency", ""), "512/48000");
  auto channels = props["audio.channels"];
  EXPECT_TRUE(channels == 2 || channels == "2") << channels;
  std::string modules;
  ASSERT_EQ(session_->run("pw-cli ls Module", &modules), 0);
  EXPECT_NE(modules.find("libpipewire-module-tiralo-remote"), std::string::npos);
}

// Catches a node that records silence or noise for an ordinary client: pw-record on the
// node must hear the tone the voice segment carries.
TEST_F(PwModule, AnyRecordingClientHearsTheVoiceSegment) {
  testing::VoiceToneWriter tone(440.0, false);
  ASSERT_TRUE(tone.ok());
  char path[] = "/tmp/tiralo-pw-module-XXXXXX.wav";
  int fd = mkstemps(path, 4);
  ASSERT_GE(fd, 0);
  close(fd);
  std::string out;
  int st = session_->run(std::string("timeout -s INT 1.5 pw-record --target "
                                     "Tiralo_Remote_Audio_Device_UID --rate 48000 "
                                     "--channels 2 --format f32 ") +
                             path + " 2>&1",
                         &out);
  EXPECT_TRUE(st == 0 || st == 124) << st << out;  // 124: ended by the timeout
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  unlink(path);
  std::string text(bytes.begin(), bytes.end());
  size_t data = text.find("data");
  ASSERT_NE(data, std::string::npos);
  const size_t n = (bytes.size() - data - 8) / 8;  // stereo f32 frames
  ASSERT_GT(n, 24000u) << "less than 0.5 s recorded";
  std::vector<float> pcm(n * 2);
  std::memcpy(pcm.data(), bytes.data() + data + 8, n * 8);
  // The last 0.25 s: the tone in both channels (RMS of a 0.5 sine: 0.354).
  double sum = 0;
  int crossings = 0;
  for (size_t f = n - 12000; f < n; ++f) {
    EXPECT_EQ(pcm[2 * f], pcm[2 * f + 1]);
    sum += double(pcm[2 * f]) * pcm[2 * f];
    if (f > n - 12000 && (pcm[2 * f - 2] < 0) != (pcm[2 * f] < 0)) ++crossings;
  }
  EXPECT_NEAR(std::sqrt(sum / 12000), 0.354, 0.02);
  EXPECT_NEAR(crossings, 220, 4);  // 440 Hz for 0.25 s: 110 periods, two crossings each
}

// Records seconds of "Tiralo Remote" with pw-record; the left channel, empty on failure.
std::vector<float> RecordLeft(const testing::PwSession& session, double seconds) {
  char path[] = "/tmp/tiralo-pw-module-XXXXXX.wav";
  int fd = mkstemps(path, 4);
  if (fd < 0) return {};
  close(fd);
  std::string out;
  session.run("timeout -s INT " + std::to_string(seconds) +
                  " pw-record --target Tiralo_Remote_Audio_Device_UID --rate 48000 --channels 2 "
                  "--format f32 " +
                  path + " 2>&1",
              &out);
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  unlink(path);
  std::string text(bytes.begin(), bytes.end());
  const size_t data = text.find("data");
  if (data == std::string::npos || bytes.size() < data + 8) return {};
  const size_t n = (bytes.size() - data - 8) / 8;
  std::vector<float> left(n);
  for (size_t f = 0; f < n; ++f) std::memcpy(&left[f], bytes.data() + data + 8 + 8 * f, 4);
  return left;
}

const std::string kBin = TIRALO_BIN_DIR;
const std::vector<std::string> kNobody = {"--reuid=65534", "--regid=65534", "--clear-groups"};

// Catches a device that plays whatever another local user puts under the voice segment's name
// (their voice in our recordings), and an audio server that dies of SIGBUS when that user
// shrinks the object under its mapping. Our own producer refuses their object and says why.
TEST_F(PwModule, AnotherLocalUserCanNeitherPlayIntoTheDeviceNorCrashIt) {
  ASSERT_EQ(geteuid(), 0u) << "the second local user is made with setpriv, which needs root";
  shm_unlink(kTiraloTransportDefaultName);
  // The other user's own producer, fed a tone, creates the object first. Its heal lock goes
  // to /tmp under its own ID: the session's runtime directory is not that user's.
  testing::ChildProcess theirs;
  std::vector<std::string> args = kNobody;
  args.insert(args.end(),
              {"/bin/sh", "-c",
               kBin + "/tiralo-tlrp-tone 6 440 0.5 | " + kBin + "/tiralo-remote-producer"});
  testing::ChildProcess::Options o;
  o.unset = {"TMPDIR"};
  ASSERT_TRUE(theirs.start("/usr/bin/setpriv", args, o));
  TiraloObjectId id{};
  ASSERT_TRUE(testing::wait_until(
      [&] {
        return TiraloTransport_NameObjectId(nullptr, &id) && id.owner == 65534 &&
               id.bytes == kTiraloSegmentBytes;
      },
      seconds(5)))
      << theirs.stderrText();

  testing::ChildProcess ours(kBin + "/tiralo-remote-producer", {}, {}, {"TMPDIR"});
  const auto e = ours.waitExit(seconds(10));
  EXPECT_EQ(e.code, 1);
  EXPECT_EQ(ours.stderrText(),
            "[TiraloProducer] Error: Failed to open transport at /tiralo_remote_voice_v1\n"
            "[TiraloProducer] Error: The voice segment /tiralo_remote_voice_v1 belongs to "
            "another user\n");

  std::vector<float> heard = RecordLeft(*session_, 1.5);
  ASSERT_GT(heard.size(), 24000u) << "less than 0.5 s recorded";
  EXPECT_TRUE(std::all_of(heard.begin(), heard.end(), [](float f) { return f == 0.0f; }))
      << "the other user's tone was played";

  testing::ChildProcess shrink(
      "/usr/bin/setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", "truncate", "-s",
                           "0", "/dev/shm/tiralo_remote_voice_v1"});
  EXPECT_EQ(shrink.waitExit().code, 0) << shrink.stderrText();
  std::this_thread::sleep_for(milliseconds(200));
  ASSERT_FALSE(NodeProps("Tiralo_Remote_Audio_Device_UID").is_null())
      << "the audio server did not survive";
  EXPECT_GT(RecordLeft(*session_, 1.0).size(), 12000u);
  theirs.signal(SIGKILL);
  theirs.waitExit();
  shm_unlink(kTiraloTransportDefaultName);
}

}  // namespace
}  // namespace tiralo
