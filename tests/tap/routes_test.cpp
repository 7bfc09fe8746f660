#include "tap/Routes.h"

#include <gtest/gtest.h>

#include "QueueCapture.h"
#include "platform/audio/sim/SimTapSystem.h"

using namespace tiralo;
using namespace tiralo::tap;
using tiralo::audio::AudioBuffer;
using tiralo::audio::AudioBufferList;

namespace {

std::unique_ptr<audio::SimTapSystem> world(const std::string& json) {
  std::string error;
  auto sys = audio::sim_tap_system_from_json(json, error);
  EXPECT_TRUE(sys) << error;
  return sys;
}

const char* kDevices = R"({
  "devices": [
    {"id": 50, "uid": "BuiltInSpeakers", "name": "MacBook Pro Speakers", "outputStreams": [2]},
    {"id": 51, "uid": "UAD-1234", "name": "Universal Audio Thunderbolt", "outputStreams": [8, 2],
     "preferredStereo": [3, 4]},
    {"id": 52, "uid": "Scarlett-18i20", "name": "Scarlett 18i20", "outputStreams": [2, 8],
     "preferredStereo": [3, 4]}
  ],
  "defaultOutput": 50,
  "processes": [
    {"id": 100, "pid": 10, "devices": [51], "running": true},
    {"id": 101, "pid": 11, "devices": [50], "running": false},
    {"id": 102, "pid": 12, "devices": [52, 0], "running": false},
    {"id": 103, "pid": 13, "devices": [], "running": true}
  ],
  "propertyFaults": [{"selector": "uid ", "object": 52, "status": "who?"}]
})";

std::vector<float> level(size_t n, float v) { return std::vector<float>(n, v); }

}  // namespace

// Catches each grammar rule of the route argument: dashes, signs, spaces, single channels.
TEST(ParseChannelRoute, Table) {
  struct Case {
    const char* route;
    int left, right;
  } cases[] = {
      {"1-2", 0, 1},           {" 3-4 ", 2, 3}, {"5", 4, 4},   {"2-1", 1, 0},   {"1-2-3", 0, 1},
      {"0-1", 0, 1},           {"-3", 0, 1},    {"", 0, 1},    {"+3-+4", 2, 3}, {"3 - 4", 0, 1},
      {"\t7-8\t", 6, 7},       {"3--4", 2, 3},  {"a-b", 0, 1}, {"0", 0, 1},     {"+5", 4, 4},
      {"99999999999-1", 0, 1}, {"9-", 0, 1},
  };
  for (const Case& c : cases) {
    auto [l, r] = parseChannelRoute(c.route);
    EXPECT_EQ(l, c.left) << '"' << c.route << '"';
    EXPECT_EQ(r, c.right) << '"' << c.route << '"';
  }
}

// Catches device resolution order: default words, exact UID, then name containment both
// ways, the Apollo/Universal alias, and the default as last resort.
TEST(ResolveRealDeviceUID, Table) {
  auto sys = world(kDevices);
  struct Case {
    const char* input;
    const char* expect;
  } cases[] = {
      {"default", "BuiltInSpeakers"},
      {"", "BuiltInSpeakers"},
      {"  default\t", "BuiltInSpeakers"},
      {"UAD-1234", "UAD-1234"},
      {" UAD-1234 ", "UAD-1234"},
      {"universal audio", "UAD-1234"},
      {"MACBOOK", "BuiltInSpeakers"},
      {"My APOLLO Twin", "UAD-1234"},
      {"nothing like it", "BuiltInSpeakers"},
      {"The Universal Audio Thunderbolt Interface", "UAD-1234"},  // the query contains the name
      {"scarlett", "BuiltInSpeakers"},                            // its UID cannot be read: skipped
  };
  for (const Case& c : cases) EXPECT_EQ(resolveRealDeviceUID(*sys, c.input), c.expect) << c.input;
}

// Catches the fallbacks when there is no default output device to fall back on.
TEST(ResolveRealDeviceUID, WithoutDefaultKeepsInput) {
  auto sys = world(R"({"devices": [{"id": 50, "uid": "a", "name": "A"}]})");
  EXPECT_EQ(resolveRealDeviceUID(*sys, " default "), " default ");
  EXPECT_EQ(resolveRealDeviceUID(*sys, " zzz "), "zzz");
}

// Catches the route decision's conditions: one device, more than two channels, the
// preferred pair on the first stream.
TEST(TiraloAppTapRoute, Table) {
  using R = TiraloAppTapRoute;
  struct Case {
    std::vector<TiraloAppOutputDevice> devices;
    R expect;
  } cases[] = {
      {{{"spk", 2, 2, 0, 1}}, R::mixdown()},
      {{{"uad", 8, 8, 2, 3}}, R::devicePair("uad", 2, 3)},
      {{{"uad", 8, 2, 2, 3}}, R::mixdown()},
      {{{"uad", 8, 8, 2, 3}, {"spk", 2, 2, 0, 1}}, R::mixdown()},
      {{}, R::mixdown()},
      {{{"", 8, 8, 2, 3}}, R::mixdown()},
      {{{"uad", 3, 3, 2, 2}}, R::devicePair("uad", 2, 2)},
      {{{"uad", 8, 8, -1, 3}}, R::mixdown()},
      {{{"uad", 10, 8, 6, 7}}, R::devicePair("uad", 6, 7)},
  };
  for (size_t i = 0; i < std::size(cases); ++i)
    EXPECT_TRUE(tiraloAppTapRoute(cases[i].devices) == cases[i].expect) << i;
  EXPECT_FALSE(R::devicePair("a", 0, 1) == R::devicePair("a", 0, 2));
  EXPECT_FALSE(R::devicePair("a", 0, 1) == R::devicePair("b", 0, 1));
  EXPECT_TRUE(R::mixdown() == R::mixdown());
}

// Catches the device model: playing devices preferred, zero IDs dropped, unreadable UIDs
// skipped, channel sums and the preferred pair made zero-based.
TEST(TiraloAppOutputDevices, PrefersPlayingDevices) {
  auto sys = world(kDevices);
  auto playing = tiraloAppOutputDevices(*sys, {100, 101});
  ASSERT_EQ(playing.size(), 1u);
  EXPECT_EQ(tiraloDeviceSummary(playing[0]), "UAD-1234 ch=10 stream0=8 stereo=3-4");
  auto idle = tiraloAppOutputDevices(*sys, {101, 102, 103, 999});
  ASSERT_EQ(idle.size(), 1u);  // 52's UID cannot be read
  EXPECT_EQ(tiraloDeviceSummaries(idle), "BuiltInSpeakers ch=2 stream0=2 stereo=1-2");
  auto both = tiraloAppOutputDevices(*sys, {101, 100});
  EXPECT_EQ(both.size(), 1u);
  auto none = tiraloAppOutputDevices(*sys, {103});
  EXPECT_TRUE(none.empty());
}

// Catches the preferred pair's defaults when the property fails or reads zero.
TEST(TiraloPreferredStereoPair, Defaults) {
  auto sys = world(R"({"devices": [
      {"id": 50, "uid": "a", "outputStreams": [8], "preferredStereo": [0, 4]},
      {"id": 51, "uid": "b", "outputStreams": [8], "preferredStereo": [7, 8]},
      {"id": 52, "uid": "c", "outputStreams": [8], "preferredStereo": [7, 8]}],
    "propertyFaults": [{"selector": "dch2", "object": 52, "status": -1}]})");
  EXPECT_EQ(tiraloPreferredStereoPair(*sys, 50), std::make_pair(0, 1));
  EXPECT_EQ(tiraloPreferredStereoPair(*sys, 51), std::make_pair(6, 7));
  EXPECT_EQ(tiraloPreferredStereoPair(*sys, 52), std::make_pair(0, 1));
  EXPECT_EQ(getDefaultOutputDeviceUID(*sys), std::nullopt);
}

// Catches a preferred channel number past the int range wrapping (signed overflow) into a
// small or negative channel: it stays beyond every stream, and the capture is a mixdown.
TEST(TiraloPreferredStereoPair, HugeChannelNumbers) {
  auto sys = world(R"({"devices": [
      {"id": 51, "uid": "b", "outputStreams": [8], "preferredStereo": [2147483648, 4294967295]}],
    "processes": [{"id": 100, "pid": 10, "devices": [51], "running": true}]})");
  EXPECT_EQ(tiraloPreferredStereoPair(*sys, 51), std::make_pair(INT32_MAX - 1, INT32_MAX - 1));
  const auto devices = tiraloAppOutputDevices(*sys, {100});
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(tiraloAppTapRoute(devices), TiraloAppTapRoute::mixdown());
  EXPECT_EQ(tiraloDeviceSummary(devices[0]), "b ch=8 stream0=8 stereo=2147483647-2147483647");
}

// Catches the frame-count rule: the shorter mono side, non-mono sides suppressing the
// packet, and silence as long as the first buffer when both sides are absent.
TEST(TiraloPlanarFrameCount, Table) {
  using O = std::optional<uint32_t>;
  const O n = std::nullopt;
  struct Case {
    O lb, lc, rb, rc, sb;
    int64_t frames;
  } cases[] = {
      {4096, 1, 4096, 1, 4096, 1024},
      {4096, 1, 2048, 1, 4096, 512},
      {4096, 2, 4096, 1, 0, 0},
      {4096, 1, 4096, 2, 0, 0},
      {4096, 1, n, n, 0, 1024},
      {n, n, 800, 1, 0, 200},
      {n, n, 800, 3, 0, 0},
      {n, n, n, n, 1000, 250},
      {n, n, n, n, n, 0},
      {4096, n, 800, 1, 0, 200},
      {3, 1, n, n, n, 0},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(tiraloPlanarFrameCount(c.lb, c.lc, c.rb, c.rc, c.sb), c.frames) << i;
  }
}

// Catches the channel-pair rule taking the wrong buffers, or not producing silence for
// channels outside the list.
TEST(ChannelPairRule, PlanarAndInterleaved) {
  test::QueueCapture q;
  std::vector<std::vector<float>> mono;
  for (int c = 0; c < 8; ++c) mono.push_back(level(64, float(c + 1)));
  std::vector<AudioBuffer> buffers;
  for (auto& m : mono) buffers.push_back({1, 256, m.data()});
  AudioBufferList planar{8, buffers.data()};
  tiraloEnqueueChannelPair(&planar, 2, 3, 96000);
  tiraloEnqueueChannelPair(&planar, 8, 9, 48000);
  tiraloEnqueueChannelPair(&planar, 7, 9, 48000);
  buffers[3].data = nullptr;
  tiraloEnqueueChannelPair(&planar, 2, 3, 48000);

  std::vector<float> inter(8 * 32);
  for (int f = 0; f < 32; ++f)
    for (int c = 0; c < 8; ++c) inter[size_t(f * 8 + c)] = float(c + 1);
  AudioBuffer one{8, uint32_t(inter.size() * 4), inter.data()};
  AudioBufferList interleaved{1, &one};
  tiraloEnqueueChannelPair(&interleaved, 2, 3, 44100);
  tiraloEnqueueChannelPair(&interleaved, 9, 0, 44100);
  AudioBufferList empty{0, nullptr};
  tiraloEnqueueChannelPair(&empty, 0, 1, 48000);

  auto p = q.packets();
  ASSERT_EQ(p.size(), 6u);
  EXPECT_EQ(p[0].header.sampleRate, 96000u);
  EXPECT_EQ(p[0].samples[0], 3.f);
  EXPECT_EQ(p[0].samples[1], 4.f);
  EXPECT_EQ(p[1].header.frames, 64u);  // silence of the first buffer's length
  EXPECT_EQ(p[1].samples, level(128, 0.f));
  EXPECT_EQ(p[2].samples[0], 8.f);
  EXPECT_EQ(p[2].samples[1], 0.f);
  EXPECT_EQ(p[3].samples[0], 3.f);  // a null right buffer is silence
  EXPECT_EQ(p[3].samples[1], 0.f);
  EXPECT_EQ(p[4].header.frames, 32u);
  EXPECT_EQ(p[4].samples[0], 3.f);
  EXPECT_EQ(p[4].samples[1], 4.f);
  EXPECT_EQ(p[5].samples[0], 0.f);
  EXPECT_EQ(p[5].samples[1], 1.f);
}

// Catches the stereo rule accepting layouts it must refuse, or mono not reaching both sides.
TEST(StereoRule, Layouts) {
  test::QueueCapture q;
  auto l = level(100, 0.5f), r = level(60, -0.5f), m = level(10, 0.25f);
  std::vector<float> st = {1, 2, 1, 2, 1, 2};
  AudioBuffer two[2] = {{1, 400, l.data()}, {1, 240, r.data()}};
  AudioBufferList planar{2, two};
  enqueueStereoBuffers(&planar, 48000);  // 60 frames
  AudioBuffer mono{1, 40, m.data()};
  AudioBufferList monoList{1, &mono};
  enqueueStereoBuffers(&monoList, 32000);
  AudioBuffer stereo{2, 24, st.data()};
  AudioBufferList stereoList{1, &stereo};
  enqueueStereoBuffers(&stereoList, 48000);
  // Refused: three buffers, a stereo buffer in a pair, four channels, a null pointer.
  AudioBuffer three[3] = {{1, 40, m.data()}, {1, 40, m.data()}, {1, 40, m.data()}};
  AudioBufferList threeList{3, three};
  enqueueStereoBuffers(&threeList, 48000);
  AudioBuffer mixed[2] = {{2, 40, m.data()}, {1, 40, m.data()}};
  AudioBufferList mixedList{2, mixed};
  enqueueStereoBuffers(&mixedList, 48000);
  AudioBuffer quad{4, 40, m.data()};
  AudioBufferList quadList{1, &quad};
  enqueueStereoBuffers(&quadList, 48000);
  AudioBuffer nullBuf{1, 40, nullptr};
  AudioBufferList nullList{1, &nullBuf};
  enqueueStereoBuffers(&nullList, 48000);
  auto p = q.packets();
  ASSERT_EQ(p.size(), 3u);
  EXPECT_EQ(p[0].header.frames, 60u);
  EXPECT_EQ(p[0].samples[0], 0.5f);
  EXPECT_EQ(p[0].samples[1], -0.5f);
  EXPECT_EQ(p[1].header.sampleRate, 32000u);
  EXPECT_EQ(p[1].samples, level(20, 0.25f));
  EXPECT_EQ(p[2].samples, st);
}
