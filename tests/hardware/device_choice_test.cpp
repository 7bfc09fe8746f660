#include <gtest/gtest.h>

#include "hardware/HardwareInput.h"
#include "platform/audio/sim/SimAudioSystem.h"

namespace tiralo {
namespace {

using audio::ObjectID;

// Device 12 is named like a number; 13's UID is another device's name; two names contain
// "usb"; 15's name cannot be read.
constexpr const char* kWorld = R"({
  "devices": [
    {"id": 7,  "uid": "BuiltInMic", "name": "MacBook Microphone", "input": {"streams": [1]}},
    {"id": 12, "uid": "usb-1", "name": "USB Audio CODEC", "input": {"streams": [2]}},
    {"id": 13, "uid": "Scarlett", "name": "12abc", "input": {"streams": [2]}},
    {"id": 14, "uid": "usb-2", "name": "Second USB interface", "input": {"streams": [8]}},
    {"id": 15, "uid": "hidden", "name": "Hidden Device", "input": {"streams": [2]}},
    {"id": 16, "uid": "blank", "name": "", "input": {"streams": [2]}}
  ],
  "defaultInput": 14,
  "propertyFaults": [{"selector": "lnam", "object": 15, "status": "who?"}]
})";

std::unique_ptr<audio::SimAudioSystem> world(const std::string& json) {
  std::string error;
  auto sys = audio::sim_audio_system_from_json(json, error);
  EXPECT_TRUE(sys) << error;
  return sys;
}

// Catches each way of naming a device picking the wrong one (or none).
TEST(HardwareDeviceChoice, ArgumentsPickTheDeviceTheyName) {
  auto sys = world(kWorld);
  struct Case {
    const char* argument;
    ObjectID expected;
    const char* why;
  } cases[] = {
      {nullptr, 14, "no argument: default input"},
      {"", 14, "empty: default input"},
      {"default", 14, "default input"},
      {"12", 12, "a number is an object ID"},
      {"7", 7, "a number is an object ID"},
      {"0", 0, "0 is not a number; no UID or name is 0"},
      {"12abc", 13, "digits then letters: not a number, matched by name"},
      {"99", 0, "no device 99; no UID or name contains 99"},
      {"Scarlett", 13, "exact UID"},
      {"scarlett", 0, "UIDs are case-sensitive, and no name contains it"},
      {"usb-2", 14, "exact UID"},
      {"usb", 12, "case-insensitive partial name; the first in the list wins"},
      {"SECOND usb", 14, "case-insensitive partial name"},
      {"microPHONE", 7, "case-insensitive partial name"},
      {"Hidden", 0, "a name that cannot be read matches nothing"},
      {"hidden", 15, "but its UID still matches exactly"},
      {"usb-", 0, "a prefix of two UIDs is no UID match, and no name contains it"},
      {"nothing like it", 0, "unknown"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tiralo_hardware_choose_device(*sys, c.argument), c.expected)
        << (c.argument ? c.argument : "(null)") << ": " << c.why;
  }
}

// Catches a name match picking a sound card's output side over its input side of the same
// name, and an output-only match no longer being found at all.
TEST(HardwareDeviceChoice, NameMatchWithInputsWinsOverOneWithout) {
  auto sys = world(R"({"devices": [
      {"id": 20, "name": "Studio Interface", "output": {"streams": [2]}},
      {"id": 21, "name": "Studio Interface", "input": {"streams": [2]}},
      {"id": 22, "name": "Studio Interface Pro", "input": {"streams": [8]}},
      {"id": 23, "name": "Desk Speakers", "output": {"streams": [2]}},
      {"id": 24, "name": "Desk Speakers Monitor", "output": {"streams": [2]}}]})");
  EXPECT_EQ(tiralo_hardware_choose_device(*sys, "studio interface"), 21u);
  EXPECT_EQ(tiralo_hardware_choose_device(*sys, "Pro"), 22u);
  EXPECT_EQ(tiralo_hardware_choose_device(*sys, "Desk"), 23u);
}

// Catches a failed device-list read being ignored, and a failed default read picking a device.
TEST(HardwareDeviceChoice, UnreadableListOrDefaultGivesNoDevice) {
  auto noList = world(R"({"devices": [{"id": 3, "name": "A", "input": {"streams": [1]}}],
      "defaultInput": 3, "propertyFaults": [{"selector": "dev#", "object": 1, "status": -1}]})");
  EXPECT_EQ(tiralo_hardware_choose_device(*noList, "default"), 0u);
  EXPECT_EQ(tiralo_hardware_choose_device(*noList, "3"), 0u);
  auto noDefault = world(R"({"devices": [{"id": 3, "name": "A", "input": {"streams": [1]}}],
      "defaultInput": 3, "propertyFaults": [{"selector": "dIn ", "object": 1, "status": -1}]})");
  EXPECT_EQ(tiralo_hardware_choose_device(*noDefault, "default"), 0u);
  EXPECT_EQ(tiralo_hardware_choose_device(*noDefault, "A"), 3u);
  auto empty = world(R"({"defaultInput": 0})");
  EXPECT_EQ(tiralo_hardware_choose_device(*empty, "default"), 0u);
  EXPECT_EQ(tiralo_hardware_choose_device(*empty, "anything"), 0u);
}

// Catches the device-alive probe counting a failed read as alive.
TEST(HardwareDeviceChoice, DeviceIsAliveOnlyForAReadableNonZeroFlag) {
  auto sys = world(R"({"devices": [{"id": 3}, {"id": 4, "alive": false}, {"id": 5}],
      "propertyFaults": [{"selector": "livn", "object": 5, "status": "!dev"}]})");
  EXPECT_EQ(device_is_alive(*sys, 3), 1);
  EXPECT_EQ(device_is_alive(*sys, 4), 0);
  EXPECT_EQ(device_is_alive(*sys, 5), 0);
  EXPECT_EQ(device_is_alive(*sys, 99), 0);
}

}  // namespace
}  // namespace tiralo
