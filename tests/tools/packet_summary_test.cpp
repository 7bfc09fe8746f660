/*
 * Checks the tone estimator on synthetic sines and the packet summariser on packets built here:
 * each test feeds whole, damaged or cut packets, calls finish, then reads counts, per-channel
 * levels and exit status.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <vector>

#include "tools/PacketSummary.h"

namespace tiralo {
namespace {

// The default phase of 0.3 keeps sample 0 off a zero crossing; amp scales the peak.
std::vector<float> sine(double freq, double amp, double rate, size_t n, double phase = 0.3) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i)
    v[i] = float(amp * std::sin(2 * std::numbers::pi * freq * double(i) / rate + phase));
  return v;
}

// Catches a frequency estimate off by more than the tests and the demo tolerate.
TEST(DominantFrequency, FindsTheToneWithinAFewHertz) {
  // Shorter windows get wider tolerances, from 0.5 Hz at 65,536 samples to 5 Hz at 1,000.
  struct Case {
    double freq, rate;
    size_t n;
    double tolerance;
  } cases[] = {
      {440, 48000, 65536, 0.5},   {1000, 48000, 65536, 0.5}, {3000.5, 44100, 65536, 0.5},
      {15000, 96000, 65536, 0.5}, {100, 8000, 8192, 1.0},    {440, 48000, 4096, 3.0},
      {1000, 48000, 1000, 5.0},   {7, 48000, 65536, 1.0},
  };
  for (const auto& c : cases) {
    auto v = sine(c.freq, 0.5, c.rate, c.n);
    EXPECT_NEAR(tiralo_dominant_frequency(v.data(), v.size(), c.rate), c.freq, c.tolerance)
        << c.freq << " Hz at " << c.rate << " over " << c.n;
  }
}

// Catches the louder of two tones losing to the quieter, and silence reported as a tone.
TEST(DominantFrequency, PicksTheStrongerToneAndNothingForSilence) {
  // The 2,500 Hz tone at 0.4 is four times the 440 Hz one at 0.1, so it must win.
  auto a = sine(440, 0.1, 48000, 16384);
  auto b = sine(2500, 0.4, 48000, 16384);
  for (size_t i = 0; i < a.size(); ++i) a[i] += b[i];
  EXPECT_NEAR(tiralo_dominant_frequency(a.data(), a.size(), 48000), 2500, 1.0);
  std::vector<float> silence(16384, 0.0f);
  EXPECT_EQ(tiralo_dominant_frequency(silence.data(), silence.size(), 48000), 0);
  // Ten samples of the mixed tone are expected to give 0, not a frequency.
  EXPECT_EQ(tiralo_dominant_frequency(a.data(), 10, 48000), 0);
}

// The packet is a 32-byte header then the interleaved floats, 4 bytes each; 960 stereo floats give
// 480 frames.
std::vector<uint8_t> tlhw_packet(const std::vector<float>& interleaved, uint32_t channels,
                                 uint32_t rate) {
  const uint32_t frames = uint32_t(interleaved.size() / channels);
  std::vector<uint8_t> p(32 + interleaved.size() * 4);
  tiralo_packet_write_tlhw_header(p.data(), rate, channels, frames);
  std::memcpy(p.data() + 32, interleaved.data(), interleaved.size() * 4);
  return p;
}

// Catches per-channel statistics mixed up between channels, and damage not reported.
TEST(PacketSummary, CountsPacketsPerChannelLevelsAndDamage) {
  PacketSummary s;
  auto left = sine(440, 0.5, 48000, 48000);
  auto right = sine(1000, 0.25, 48000, 48000);
  // 48,000 frames in steps of 480 make the 100 packets, each interleaving left then right.
  for (size_t off = 0; off < left.size(); off += 480) {
    std::vector<float> block;
    for (size_t i = off; i < off + 480; ++i) {
      block.push_back(left[i]);
      block.push_back(right[i]);
    }
    auto p = tlhw_packet(block, 2, 48000);
    s.feed(p.data(), p.size());
  }
  s.finish();
  EXPECT_EQ(s.packets(), 100u);
  EXPECT_EQ(s.frames(), 48000u);
  EXPECT_EQ(s.exitStatus(), 0);
  ASSERT_EQ(s.channels().size(), 2u);
  EXPECT_NEAR(s.channels()[0].peak, 0.5, 1e-3);
  EXPECT_NEAR(s.channels()[1].peak, 0.25, 1e-3);
  EXPECT_NEAR(s.channels()[0].frequency, 440, 1.0);
  EXPECT_NEAR(s.channels()[1].frequency, 1000, 1.0);

  PacketSummary bad;
  auto p = tlhw_packet(std::vector<float>(64, 0.1f), 2, 48000);
  bad.feed(p.data(), p.size());
  // Flipping the first byte damages the second packet only, so one packet counts and the exit
  // status is 2.
  p[0] ^= 0xFF;
  bad.feed(p.data(), p.size());
  bad.finish();
  EXPECT_EQ(bad.packets(), 1u);
  EXPECT_EQ(bad.exitStatus(), 2);

  PacketSummary cut;
  auto q = tlhw_packet(std::vector<float>(64, 0.1f), 2, 48000);
  // Dropping the last 4 bytes leaves a partial packet that is not counted.
  cut.feed(q.data(), q.size() - 4);
  cut.finish();
  EXPECT_EQ(cut.packets(), 0u);
  EXPECT_EQ(cut.exitStatus(), 2);
}

}  // namespace
}  // namespace tiralo
