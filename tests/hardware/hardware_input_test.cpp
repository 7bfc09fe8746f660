#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "hardware/HardwareInput.h"
#include "packet/HardwareOutput.h"
#include "packet/Packet.h"

namespace tiralo {
namespace {

using namespace std::chrono_literals;

// An input unit whose render() is scripted: a status, and how many bytes it claims.
class ScriptedUnit : public audio::InputUnit {
 public:
  audio::Status renderStatus = 0;
  int64_t bytesOverride = -1;  // -1: frames x channels x 4
  uint32_t renders = 0;
  uint32_t channels = 2;

  audio::Status enableIO(audio::Scope, uint32_t, bool) override { return 0; }
  audio::Status setCurrentDevice(audio::ObjectID) override { return 0; }
  audio::Status setMaximumFramesPerSlice(uint32_t) override { return 0; }
  audio::Status getStreamFormat(audio::Scope, uint32_t, audio::StreamFormat&) override { return 0; }
  audio::Status setStreamFormat(audio::Scope, uint32_t, const audio::StreamFormat&) override {
    return 0;
  }
  audio::Status setInputCallback(audio::InputCallback, void*) override { return 0; }
  audio::Status initialize() override { return 0; }
  audio::Status uninitialize() override { return 0; }
  audio::Status start() override { return 0; }
  audio::Status stop() override { return 0; }
  audio::Status render(const audio::RenderCycle&, uint32_t frames, float* data,
                       uint32_t capacityBytes, uint32_t& bytesRendered) override {
    ++renders;
    if (renderStatus != 0) return renderStatus;
    EXPECT_EQ(capacityBytes, frames * channels * 4);
    for (uint32_t i = 0; i < frames * channels; ++i) data[i] = float(i) / 1000.0f;
    bytesRendered = bytesOverride >= 0 ? uint32_t(bytesOverride) : frames * channels * 4;
    return 0;
  }
};

class RenderCallback : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(pipe(fds_), 0);
    tiralo_hardware_output_set_fd(fds_[1]);
    ASSERT_EQ(tiralo_hardware_output_start(2, 256), 0);
    ctx_.unit = &unit_;
    ctx_.channels = 2;
    ctx_.sampleRate = 44100;
    ctx_.samples = samples_;
    ctx_.bufferList = &list_;
    ctx_.framesPerSlice = 256;
  }
  void TearDown() override {
    tiralo_hardware_output_stop();
    tiralo_hardware_output_set_fd(1);
    close(fds_[1]);
    close(fds_[0]);
  }
  // Packets the writer has written so far.
  std::vector<PacketReader::Packet> written() {
    std::this_thread::sleep_for(30ms);
    tiralo_hardware_output_stop();  // drains
    close(fds_[1]);
    fds_[1] = open("/dev/null", O_WRONLY);
    PacketReader reader;
    uint8_t buf[65536];
    ssize_t n;
    while ((n = read(fds_[0], buf, sizeof buf)) > 0) reader.feed(buf, size_t(n));
    std::vector<PacketReader::Packet> out;
    PacketReader::Packet p;
    while (reader.next(p)) out.push_back(p);
    EXPECT_FALSE(reader.corrupt());
    return out;
  }

  int fds_[2] = {-1, -1};
  ScriptedUnit unit_;
  float samples_[256 * 2] = {};
  CaptureBufferList list_{};
  CaptureContext ctx_{};
  audio::RenderCycle cycle_{};
};

// Catches a null context or empty block reaching render or the counters.
TEST_F(RenderCallback, IgnoresNullContextAndEmptyBlocks) {
  InputRenderCallback(nullptr, cycle_, 128);
  InputRenderCallback(&ctx_, cycle_, 0);
  EXPECT_EQ(unit_.renders, 0u);
  EXPECT_EQ(ctx_.renderSuccesses + ctx_.renderFailures + ctx_.rejectedBlocks, 0u);
}

// Catches an oversize block being rendered (overrunning the capture buffer) instead of rejected.
TEST_F(RenderCallback, RejectsBlocksLargerThanTheSlice) {
  InputRenderCallback(&ctx_, cycle_, 257);
  InputRenderCallback(&ctx_, cycle_, 256);
  EXPECT_EQ(ctx_.rejectedBlocks.load(), 1u);
  EXPECT_EQ(unit_.renders, 1u);
  EXPECT_EQ(ctx_.renderSuccesses.load(), 1u);
}

// Catches failed renders not counted, their status lost, or their garbage enqueued.
TEST_F(RenderCallback, CountsFailedRendersAndKeepsTheLastStatus) {
  unit_.renderStatus = -10863;
  InputRenderCallback(&ctx_, cycle_, 64);
  unit_.renderStatus = -50;
  InputRenderCallback(&ctx_, cycle_, 64);
  EXPECT_EQ(ctx_.renderFailures.load(), 2u);
  EXPECT_EQ(ctx_.renderSuccesses.load(), 0u);
  EXPECT_EQ(ctx_.lastRenderStatus.load(), -50);
  EXPECT_TRUE(written().empty());
}

// Catches rendered audio enqueued with the wrong frame count, rate or samples, and a render
// of less than one frame being enqueued.
TEST_F(RenderCallback, EnqueuesWhatWasRendered) {
  InputRenderCallback(&ctx_, cycle_, 100);
  unit_.bytesOverride = 7;  // less than one 2-channel frame
  InputRenderCallback(&ctx_, cycle_, 100);
  unit_.bytesOverride = 40 * 8 + 4;  // 40 frames and a half
  InputRenderCallback(&ctx_, cycle_, 100);
  EXPECT_EQ(ctx_.renderSuccesses.load(), 3u);
  auto packets = written();
  ASSERT_EQ(packets.size(), 2u);
  EXPECT_EQ(packets[0].header.magic, kTlhwMagic);
  EXPECT_EQ(packets[0].header.sampleRate, 44100u);
  EXPECT_EQ(packets[0].header.channels, 2u);
  EXPECT_EQ(packets[0].header.frames, 100u);
  EXPECT_EQ(packets[0].samples[199], 0.199f);
  EXPECT_EQ(packets[1].header.frames, 40u);
}

}  // namespace
}  // namespace tiralo
