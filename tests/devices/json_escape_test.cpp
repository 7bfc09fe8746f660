#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "devices/DeviceText.h"
#include "devices/Ratectl.h"

using namespace tiralo;

namespace {

std::string escaped(const char* text) {
  char* buf = nullptr;
  size_t size = 0;
  FILE* mem = open_memstream(&buf, &size);
  tiralo_json_write_escaped(mem, text);
  std::fclose(mem);
  std::string out(buf, size);
  std::free(buf);
  return out;
}

struct EscapeCase {
  const char* in;
  const char* out;
};

// Catches a wrong, missing or extra escape: a broken document or mangled names.
TEST(JsonEscape, EveryByteClass) {
  const EscapeCase cases[] = {
      {"", "\"\""},
      {"Built-in Mic", "\"Built-in Mic\""},
      {"a\"b", "\"a\\\"b\""},
      {"a\\b", "\"a\\\\b\""},
      {"\b\t\n\f\r", "\"\\b\\t\\n\\f\\r\""},
      {"\x01", "\"\\u0001\""},
      {"\x1f", "\"\\u001f\""},
      {"x\x0by", "\"x\\u000by\""},
      {"\x1b[0m", "\"\\u001b[0m\""},
      {"\x7f", "\"\x7f\""},
      {"/", "\"/\""},
      {"Micr\xc3\xb3"
       "fono \xe2\x80\x94 \xf0\x9f\x8e\xb5",
       "\"Micr\xc3\xb3"
       "fono \xe2\x80\x94 \xf0\x9f\x8e\xb5\""},
      {"\xff\xfe", "\"\xff\xfe\""},
  };
  for (const auto& c : cases) EXPECT_EQ(escaped(c.in), c.out) << "input: " << c.in;
}

// Catches a null name crashing the writer instead of printing an empty string.
TEST(JsonEscape, NullIsEmpty) { EXPECT_EQ(escaped(nullptr), "\"\""); }

// Catches a byte cut that splits a UTF-8 sequence (invalid JSON text) or cuts too much.
TEST(DeviceText, CapKeepsWholeUtf8Sequences) {
  struct {
    std::string in;
    size_t max;
    std::string out;
  } cases[] = {
      {"abcdef", 4, "abcd"},
      {"abc", 3, "abc"},
      {"ab\xc3\xb3", 3, "ab"},
      {"ab\xc3\xb3", 4, "ab\xc3\xb3"},
      {"a\xe2\x80\x94z", 2, "a"},
      {"a\xe2\x80\x94z", 3, "a"},
      {"a\xe2\x80\x94z", 4, "a\xe2\x80\x94"},
      {"\xf0\x9f\x8e\xb5\xf0\x9f\x8e\xb5", 7, "\xf0\x9f\x8e\xb5"},
      {std::string(300, 'x'), kDeviceTextMax, std::string(255, 'x')},
  };
  for (auto& c : cases) {
    std::string s = c.in;
    cap_utf8(s, c.max);
    EXPECT_EQ(s, c.out) << c.in << " max " << c.max;
  }
}

}  // namespace
