// The hosting layer's rules that need no plug-in: the effect filter, bundle paths, the state
// container, value queues and parameter changes as an effect calls them, the memory stream.
#include <gtest/gtest.h>

#include "vst3host/HostObjects.h"
#include "vst3host/Module.h"
#include "vst3host/StateContainer.h"

using namespace tiralo::vst3;

// Category and sub-category rules: exact category, case-sensitive substrings anywhere.
TEST(Hosting, IsEffect) {
  struct Case {
    const char* category;
    const char* sub;
    bool effect;
  } cases[] = {
      {"Audio Module Class", "", true},
      {"Audio Module Class", "Fx|Delay", true},
      {"Audio Module Class", "Instrument|Synth", false},
      {"Audio Module Class", "Instrument|Fx", true},
      {"Audio Module Class", "Fx|Instrument", true},
      {"Audio Module Class", "instrument", true},
      {"Audio Module Class", "Instrument|fx", false},
      {"Audio Module Class ", "Fx", false},
      {"Component Controller Class", "Fx", false},
  };
  for (auto& c : cases) {
    ClassInfo info;
    info.category = c.category;
    info.subCategories = c.sub;
    EXPECT_EQ(isEffect(info), c.effect) << c.category << " / " << c.sub;
  }
}

// A folder loads Contents/x86_64-linux/<name without .vst3>.so; a file loads itself.
TEST(Hosting, ModuleBinaryPath) {
  const std::string dir = ::testing::TempDir() + "/Some Plug.vst3";
  ASSERT_EQ(system(("mkdir -p '" + dir + "'").c_str()), 0);
  EXPECT_EQ(moduleBinaryPath(dir), dir + "/Contents/x86_64-linux/Some Plug.so");
  EXPECT_EQ(moduleBinaryPath(dir + "/"), dir + "/Contents/x86_64-linux/Some Plug.so");
  EXPECT_EQ(moduleBinaryPath("/no/such/file.so"), "/no/such/file.so");
}

// Container round trip and the three ways a text is refused, in the order they are checked.
TEST(Hosting, StateContainer) {
  const std::vector<uint8_t> comp = {1, 2, 3}, ctrl = {9};
  auto bytes = buildStateContainer(comp, ctrl);
  ASSERT_EQ(bytes.size(), 16u);
  StateParts parts;
  ASSERT_EQ(parseStateContainer(bytes, parts), StateParse::Ok);
  EXPECT_EQ(std::vector<uint8_t>(parts.component, parts.component + parts.componentSize), comp);
  EXPECT_EQ(std::vector<uint8_t>(parts.controller, parts.controller + parts.controllerSize), ctrl);
  bytes.push_back(0xee);  // surplus is ignored
  EXPECT_EQ(parseStateContainer(bytes, parts), StateParse::Ok);
  struct Case {
    std::vector<uint8_t> bytes;
    StateParse result;
  } cases[] = {
      {{'T', 'V', '3', '1', 0, 0, 0, 0, 0, 0, 0}, StateParse::Unreadable},
      {{'T', 'V', '3', '1', 0, 0, 0, 0, 0, 0, 0, 0}, StateParse::Ok},
      {{'T', 'V', '3', '0', 0, 0, 0, 0, 0, 0, 0, 0}, StateParse::Foreign},
      {{'T', 'V', '3', '1', 1, 0, 0, 0, 0, 0, 0, 0}, StateParse::Foreign},
      {{'T', 'V', '3', '1', 0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0}, StateParse::Foreign},
      {{'T', 'V', '3', '1', 0, 0, 0, 0, 1, 0, 0, 0}, StateParse::Truncated},
      {{'T', 'V', '3', '1', 0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff}, StateParse::Truncated},
  };
  for (auto& c : cases) EXPECT_EQ(parseStateContainer(c.bytes, parts), c.result);
}

// Through the interface tables: one queue per parameter per block, a point at an offset
// that has one replaces its value, points stay sorted, clear() starts a new block, and more
// parameters than the lists were sized for still fit.
TEST(Hosting, ParameterChangesThroughTheInterface) {
  ParameterChanges changes(2);
  v3_param_changes** c = changes.changes();
  auto* vt = v3_cpp_obj(c);
  v3_param_id id = 5;
  int32_t index = -1, point = -1;
  v3_param_value_queue** q = vt->add_param_data(c, &id, &index);
  ASSERT_TRUE(q);
  EXPECT_EQ(index, 0);
  v3_cpp_obj(q)->add_point(q, 0, 0.1, &point);
  v3_cpp_obj(q)->add_point(q, 0, 0.3, &point);
  v3_cpp_obj(q)->add_point(q, 64, 0.9, &point);
  v3_cpp_obj(q)->add_point(q, 10, 0.5, &point);
  EXPECT_EQ(point, 1);
  EXPECT_EQ(vt->add_param_data(c, &id, &index), q);
  EXPECT_EQ(vt->get_param_count(c), 1);
  ASSERT_EQ(v3_cpp_obj(q)->get_point_count(q), 3);
  int32_t offset;
  double value;
  ASSERT_EQ(v3_cpp_obj(q)->get_point(q, 0, &offset, &value), V3_OK);
  EXPECT_EQ(offset, 0);
  EXPECT_EQ(value, 0.3);
  ASSERT_EQ(v3_cpp_obj(q)->get_point(q, 2, &offset, &value), V3_OK);
  EXPECT_EQ(offset, 64);
  EXPECT_NE(v3_cpp_obj(q)->get_point(q, 3, &offset, &value), V3_OK);
  for (v3_param_id more : {6u, 7u, 8u}) vt->add_param_data(c, &more, &index);
  EXPECT_EQ(vt->get_param_count(c), 4);
  EXPECT_EQ(v3_cpp_obj(vt->get_param_data(c, 3))->get_param_id(vt->get_param_data(c, 3)), 8u);
  EXPECT_EQ(vt->get_param_data(c, 4), nullptr);
  changes.clear();
  EXPECT_EQ(vt->get_param_count(c), 0);
  q = vt->add_param_data(c, &id, &index);
  EXPECT_EQ(v3_cpp_obj(q)->get_point_count(q), 0);
}

// The stream grows on write, reads back after a rewind, seeks, and a read-only one refuses
// writes.
TEST(Hosting, MemoryStream) {
  MemoryStream s;
  v3_bstream** b = s.stream();
  int32_t done = 0;
  char text[] = "hello world";
  ASSERT_EQ(v3_cpp_obj(b)->write(b, text, 11, &done), V3_OK);
  EXPECT_EQ(done, 11);
  int64_t pos = 0;
  v3_cpp_obj(b)->seek(b, 6, V3_SEEK_SET, &pos);
  char out[16] = {};
  v3_cpp_obj(b)->read(b, out, 16, &done);
  EXPECT_EQ(done, 5);
  EXPECT_STREQ(out, "world");
  v3_cpp_obj(b)->seek(b, -5, V3_SEEK_END, &pos);
  EXPECT_EQ(pos, 6);
  v3_cpp_obj(b)->write(b, text, 11, &done);
  EXPECT_EQ(s.data().size(), 17u);
  MemoryStream ro(s.data().data(), 5);
  b = ro.stream();
  EXPECT_NE(v3_cpp_obj(b)->write(b, text, 1, &done), V3_OK);
  v3_cpp_obj(b)->read(b, out, 16, &done);
  EXPECT_EQ(std::string(out, size_t(done)), "hello");
}

// UTF-16 names from factories become UTF-8, surrogate pairs included.
TEST(Hosting, Utf16Names) {
  const int16_t name[] = {'G', int16_t(0xE9), int16_t(0x20AC), int16_t(0xD83C), int16_t(0xDFB8), 0,
                          'x'};
  EXPECT_EQ(utf16ToUtf8(name, 7), "G\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xB8");
  EXPECT_EQ(utf16ToUtf8(name, 2), "G\xC3\xA9");
}
