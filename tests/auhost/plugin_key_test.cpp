#include <gtest/gtest.h>
#include <plist/plist.h>

#include <cstdlib>

#include "auhost/PluginKey.h"
#include "auhost/StateCodec.h"
#include "pluginhost/Base64.h"

namespace tiralo::auhost {
namespace {

// Catches a hash that is not FNV-1a 64 (keys the host application stored would break).
TEST(PluginKey, HashIsFnv1a64) {
  EXPECT_EQ(fnv1a64(""), 0xcbf29ce484222325ull);
  EXPECT_EQ(fnv1a64("a"), 0xaf63dc4c8601ec8cull);
  EXPECT_EQ(fnv1a64("foobar"), 0x85944171f73967e8ull);
}

// Catches a key whose halves are swapped or not zero-padded.
TEST(PluginKey, KeyIsTypeThenHashHalves) {
  EXPECT_EQ(pluginKey(kTypeEffect, 0x61626364, 0x7778797a), "61756678616263647778797a");
  effects::EffectInfo info{"foobar", effects::EffectType::MusicEffect, "", ""};
  EXPECT_EQ(pluginKey(info), "61756d6685944171f73967e8");
  info.type = effects::EffectType::Effect;
  EXPECT_EQ(pluginKey(info), "6175667885944171f73967e8");
}

// Catches keys accepted that are not keys (length, digits, instrument type) or refused ones.
TEST(PluginKey, ParsesOnlyEffectKeys) {
  struct Case {
    const char* key;
    bool ok;
  } cases[] = {
      {"61756678616263647778797a", true},   {"61756D66616263647778797A", true},
      {"61756d75616263647778797a", false},  // 'aumu': an instrument
      {"61756678616263647778797", false},   {"61756678616263647778797a0", false},
      {"6175667861626364777879g a", false}, {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parseKey(c.key).has_value(), c.ok) << c.key;
  const auto parts = parseKey("61756678616263647778797a");
  ASSERT_TRUE(parts);
  EXPECT_EQ(parts->hash(), 0x616263647778797aull);
}

// Catches a state text that is not a binary plist dictionary or loses values on the way back.
TEST(StateCodec, RoundTripsBinaryPlistDictionary) {
  effects::FullState s;
  s["gain"].number = 0.25;
  s["urn:x#note"].isData = true;
  s["urn:x#note"].data = {'t', 0, 'h', 'i'};
  const std::string text = encodeState(s);
  const auto bytes = pluginhost::base64Decode(text);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(std::string(bytes->begin(), bytes->begin() + 8), "bplist00");
  EXPECT_EQ(decodeState(text), s);
}

// Catches texts accepted that hold no dictionary.
TEST(StateCodec, RefusesWhatIsNotADictionary) {
  plist_t array = plist_new_array();
  plist_array_append_item(array, plist_new_real(1));
  char* bin = nullptr;
  uint32_t len = 0;
  plist_to_bin(array, &bin, &len);
  const std::string arrayText = pluginhost::base64Encode(reinterpret_cast<uint8_t*>(bin), len);
  plist_to_bin_free(bin);
  plist_free(array);
  const std::string notPlist =
      pluginhost::base64Encode(reinterpret_cast<const uint8_t*>("hello world, not a plist"), 24);
  for (const std::string& t : {arrayText, notPlist, std::string("!!!!"), std::string("QQ")})
    EXPECT_FALSE(decodeState(t)) << t;
}

}  // namespace
}  // namespace tiralo::auhost
