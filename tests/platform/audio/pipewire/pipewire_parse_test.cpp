// The PipeWire backend's pure rules, no daemon: texts from the graph and which setting wins.
#include <gtest/gtest.h>

#include <cerrno>

#include "platform/audio/pipewire/PipeWireParse.h"

namespace tiralo::audio::pw {
namespace {

using Names = std::vector<std::string>;

// Catches position lists split wrongly in any of the forms nodes publish.
TEST(PipeWireParse, PositionListsInEveryForm) {
  const struct {
    const char* text;
    Names want;
  } cases[] = {{"[ FL FR ]", {"FL", "FR"}},
               {"FL,FR,LFE", {"FL", "FR", "LFE"}},
               {"FL FR", {"FL", "FR"}},
               {"[\"AUX0\", \"AUX1\"]", {"AUX0", "AUX1"}},
               {"", {}},
               {nullptr, {}},
               {"  [ MONO ]\t", {"MONO"}}};
  for (const auto& c : cases)
    EXPECT_EQ(parse_position_list(c.text), c.want) << (c.text ? c.text : "(null)");
}

// Catches a default device misread from the metadata's JSON (other keys first, no name,
// not an object, a name with escapes).
TEST(PipeWireParse, DefaultDeviceName) {
  const struct {
    const char* json;
    const char* want;
  } cases[] = {{R"({"name":"alsa_input.usb"})", "alsa_input.usb"},
               {R"({ "other": 1, "name": "a b" })", "a b"},
               {R"({"nested":{"name":"x"},"name":"y"})", "y"},
               {R"({"other":"x"})", ""},
               {R"("alsa_input.usb")", ""},
               {"", ""},
               {R"({"name":"q\"uote"})", "q\"uote"}};
  for (const auto& c : cases) EXPECT_EQ(parse_default_name(c.json), c.want) << c.json;
}

// Catches numbers read leniently (trailing text, signs, overflow taken as a value).
TEST(PipeWireParse, WholeNumbersOnly) {
  const struct {
    const char* text;
    uint32_t want;
  } cases[] = {{"48000", 48000},
               {"0", 0},
               {"", 0},
               {"48k", 0},
               {"-1", 0},
               {" 1", 0},
               {"4294967295", 4294967295u},
               {"4294967296", 0},
               {"99999999999999999999", 0}};
  for (const auto& c : cases) EXPECT_EQ(parse_uint(c.text), c.want) << c.text;
}

// Catches the wrong source of positions winning, and channel names and ids not round-tripping.
TEST(PipeWireParse, PositionsPrecedenceAndChannelNames) {
  EXPECT_EQ(node_positions({"FL", "FR"}, {"RL", "RR"}, {"MONO"}, 4), (Names{"FL", "FR"}));
  EXPECT_EQ(node_positions({}, {"RL", "RR"}, {"MONO"}, 4), (Names{"RL", "RR"}));
  EXPECT_EQ(node_positions({}, {}, {"MONO"}, 4), (Names{"MONO"}));
  EXPECT_EQ(node_positions({}, {}, {}, 3), (Names{"AUX0", "AUX1", "AUX2"}));
  EXPECT_EQ(node_positions({}, {}, {}, 0), Names{});
  for (const char* name : {"FL", "FR", "LFE", "AUX0", "AUX31", "MONO"})
    EXPECT_EQ(channel_name(channel_id(name)), name);
  EXPECT_EQ(channel_name(0xFFFFFF), "UNK");
}

// Catches the wrong setting winning for a node's rate and the graph's cycle and range.
TEST(PipeWireParse, RateAndQuantumPrecedence) {
  const struct {
    Settings settings;
    bool running;
    uint32_t formatRate;
    double rate;
    uint32_t quantum, min, max;
  } cases[] = {
      {{}, false, 0, 48000, 1024, 32, 2048},
      {{}, false, 44100, 44100, 1024, 32, 2048},
      {{{"clock.rate", "96000"}}, false, 44100, 96000, 1024, 32, 2048},
      {{{"clock.rate", "96000"}}, true, 44100, 44100, 1024, 32, 2048},
      {{{"clock.rate", "96000"}, {"clock.force-rate", "88200"}},
       true,
       44100,
       88200,
       1024,
       32,
       2048},
      {{{"clock.quantum", "256"}, {"clock.min-quantum", "16"}, {"clock.max-quantum", "8192"}},
       false,
       0,
       48000,
       256,
       16,
       8192},
      {{{"clock.quantum", "256"}, {"clock.force-quantum", "4096"}},
       false,
       0,
       48000,
       4096,
       32,
       4096},
      {{{"clock.force-quantum", "16"}, {"clock.min-quantum", "64"}}, false, 0, 48000, 16, 16, 2048},
      {{{"clock.force-rate", "0"}, {"clock.force-quantum", "0"}}, false, 0, 48000, 1024, 32, 2048},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(nominal_rate(c.settings, c.running, c.formatRate), c.rate);
    EXPECT_EQ(quantum(c.settings), c.quantum);
    uint32_t min = 0, max = 0;
    quantum_range(c.settings, min, max);
    EXPECT_EQ(min, c.min);
    EXPECT_EQ(max, c.max);
  }
}

// Catches daemon errors about our proxies mapped to success or to the wrong status, and a
// volume read-back that is too strict or too lenient.
TEST(PipeWireParse, ProxyErrorsAndVolumeReadBack) {
  EXPECT_EQ(proxy_error_status(-ENOENT), status::kBadObject);
  EXPECT_EQ(proxy_error_status(-ESRCH), status::kBadObject);
  EXPECT_EQ(proxy_error_status(-EPIPE), status::kNotRunning);
  EXPECT_EQ(proxy_error_status(-EACCES), audio_status::kRefused);
  EXPECT_EQ(proxy_error_status(-EINVAL), audio_status::kRefused);
  EXPECT_TRUE(volumes_match({0.125f, 1.f}, {0.125f, 1.f}));
  EXPECT_TRUE(volumes_match({0.12500001f}, {0.125f}));
  EXPECT_FALSE(volumes_match({1.f, 1.f}, {0.125f, 1.f}));
  EXPECT_FALSE(volumes_match({0.125f}, {0.125f, 0.125f}));
  EXPECT_FALSE(volumes_match({}, {1.f}));
}

}  // namespace
}  // namespace tiralo::audio::pw
