// The state text of tiralo-plugin-host against hostile property lists: whatever the bytes, the
// decoder answers with a state or with none, and never ends the process.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "auhost/StateCodec.h"
#include "pluginhost/Base64.h"

namespace tiralo::auhost {
namespace {

// A binary property list of one dictionary {key: 1.0}, the key given as its string object
// (marker and characters).
std::string oneEntry(const std::vector<uint8_t>& keyObject) {
  std::vector<uint8_t> b = {'b', 'p', 'l', 'i', 's', 't', '0', '0'};
  const uint8_t dictAt = uint8_t(b.size());
  b.insert(b.end(), {0xD1, 0x01, 0x02});  // one entry: key object 1, value object 2
  const uint8_t keyAt = uint8_t(b.size());
  b.insert(b.end(), keyObject.begin(), keyObject.end());
  const uint8_t realAt = uint8_t(b.size());
  b.insert(b.end(), {0x23, 0x3F, 0xF0, 0, 0, 0, 0, 0, 0});  // 1.0 as a double
  const uint8_t tableAt = uint8_t(b.size());
  b.insert(b.end(), {dictAt, keyAt, realAt});
  b.insert(b.end(), {0, 0, 0, 0, 0, 0, 1, 1});  // offsets and references of one byte
  b.insert(b.end(), {0, 0, 0, 0, 0, 0, 0, 3});  // objects
  b.insert(b.end(), {0, 0, 0, 0, 0, 0, 0, 0});  // top object
  b.insert(b.end(), {0, 0, 0, 0, 0, 0, 0, tableAt});
  return pluginhost::base64Encode(b.data(), b.size());
}

// Catches keys holding a NUL handed to libplist, whose key reader asserts and aborts: such a
// text is refused like any other unusable one, while the same list with a plain key decodes.
TEST(StateCodec, KeysHoldingNulAreRefused) {
  const auto plain = decodeState(oneEntry({0x53, 'a', 'x', 'b'}));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->at("axb").number, 1.0);
  const struct {
    const char* what;
    std::vector<uint8_t> key;
  } cases[] = {
      {"ASCII", {0x53, 'a', 0, 'b'}},
      {"ASCII, length as an integer", {0x5F, 0x10, 0x03, 'a', 'b', 0}},
      {"UTF-16", {0x62, 0, 'a', 0, 0}},
  };
  for (const auto& c : cases) EXPECT_FALSE(decodeState(oneEntry(c.key))) << c.what;
}

// Catches the check reading past the data: string lengths and offsets that point outside.
TEST(StateCodec, StringsOutsideTheDataAreRefused) {
  for (const std::vector<uint8_t>& key :
       {std::vector<uint8_t>{0x5F, 0x13, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
        std::vector<uint8_t>{0x5F, 0x10}, std::vector<uint8_t>{0x6F, 0x10, 0x40}})
    EXPECT_FALSE(decodeState(oneEntry(key)));
}

}  // namespace
}  // namespace tiralo::auhost
