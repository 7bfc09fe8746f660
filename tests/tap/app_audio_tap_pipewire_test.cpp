// The shipped tiralo-app-audio-tap on a private PipeWire session, for what the program does
// beyond the process-tap backend's own tests: following a change of the graph's rate.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/support/ChildProcess.h"
#include "tests/support/PwTestSupport.h"

namespace tiralo::testing {
namespace {

using namespace std::chrono_literals;

const std::string kProgram = std::string(TIRALO_BIN_DIR) + "/tiralo-app-audio-tap";

// The sample rate of each TLAU packet on standard output (header: magic, version, header
// length, payload bytes, rate, channels, frames).
std::vector<uint32_t> packet_rates(const std::vector<uint8_t>& out) {
  std::vector<uint32_t> rates;
  size_t at = 0;
  while (at + 32 <= out.size()) {
    uint32_t payload = 0, rate = 0;
    std::memcpy(&payload, &out[at + 8], 4);
    std::memcpy(&rate, &out[at + 12], 4);
    if (std::memcmp(&out[at], "UALT", 4) != 0 && std::memcmp(&out[at], "TLAU", 4) != 0) break;
    rates.push_back(rate);
    at += 32 + payload;
  }
  return rates;
}

// Catches packets that keep the old rate after the graph's rate changed: the app capture
// announces itself again at the new rate and marks its packets with it.
TEST(AppAudioTapPipeWire, AppCaptureFollowsTheGraphRate) {
  PwSession session;
  ASSERT_TRUE(session.ok()) << session.error();
  ASSERT_EQ(session.run("pw-cli create-node adapter '{ factory.name=support.null-audio-sink "
                        "node.name=rate.speakers media.class=Audio/Sink object.linger=true "
                        "audio.position=[ FL FR ] }' >/dev/null"),
            0);
  ToneNode player(ToneSpec{"rate.player", "", 2, {"0:440:0.4", "1:440:0.4"}, {"--playback"}});
  ASSERT_TRUE(player.ready());
  ChildProcess p(kProgram, {"capture", "app", std::to_string(player.pid())});
  ASSERT_TRUE(p.waitForText(" at 48000 Hz ", 10s)) << p.stderrText();
  ASSERT_EQ(session.run("pw-metadata -n settings 0 clock.force-rate 96000 >/dev/null"), 0);
  ASSERT_TRUE(p.waitForText(" at 96000 Hz ", 5s)) << p.stderrText();
  const size_t before = packet_rates(p.stdoutBytes()).size();
  ASSERT_TRUE(p.waitForStdout(
      [&](const std::vector<uint8_t>& out) { return packet_rates(out).size() > before + 5; }, 5s));
  p.signal(SIGTERM);
  const auto exit = p.waitExit();
  EXPECT_FALSE(exit.signaled);
  EXPECT_EQ(exit.code, 0);
  EXPECT_TRUE(p.stderrText().find("INFO: App capture rebuilt") != std::string::npos);
  const auto rates = packet_rates(p.stdoutBytes());
  ASSERT_GT(rates.size(), before + 5);
  EXPECT_EQ(rates.front(), 48000u);
  EXPECT_EQ(rates.back(), 96000u);
}

}  // namespace
}  // namespace tiralo::testing
