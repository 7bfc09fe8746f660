// Device listing: one JSON object per device, fields falling back to empty, 0 or false
// when a property cannot be read, so one bad device never spoils the list.
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "devices/DeviceText.h"
#include "devices/Ratectl.h"

namespace tiralo {

using audio::Status;

void cap_utf8(std::string& text, size_t maxBytes) {
  if (text.size() <= maxBytes) return;
  size_t cut = maxBytes;
  // Step back over continuation bytes to the lead byte of the sequence that would be split.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
}

std::string read_device_name(AudioSystem& sys, ObjectID device) {
  std::string name;
  if (sys.getDeviceName(device, name) != 0) return {};
  cap_utf8(name, kDeviceTextMax);
  return name;
}

std::string read_device_uid(AudioSystem& sys, ObjectID device) {
  std::string uid;
  if (sys.getDeviceUID(device, uid) != 0) return {};
  cap_utf8(uid, kDeviceTextMax);
  return uid;
}

uint32_t get_channel_count(AudioSystem& sys, ObjectID device, Scope scope) {
  std::vector<uint32_t> buffers;
  if (sys.getStreamConfiguration(device, scope, buffers) != 0) return 0;
  uint32_t total = 0;
  for (uint32_t channels : buffers) total += channels;
  return total;
}

void print_channel_names_json(AudioSystem& sys, ObjectID device, Scope scope, uint32_t count) {
  std::fputc('[', stdout);
  for (uint32_t channel = 1; channel <= count; ++channel) {
    std::string name;
    // Some drivers fail the first read of a channel name; one retry is enough for them.
    if (sys.getElementName(device, scope, channel, name) != 0 &&
        sys.getElementName(device, scope, channel, name) != 0) {
      name.clear();
    }
    cap_utf8(name, kChannelNameMax);
    if (channel > 1) std::fputs(", ", stdout);
    tiralo_json_print_escaped(name.c_str());
  }
  std::fputc(']', stdout);
}

int list_devices_json(AudioSystem& sys) {
  std::vector<ObjectID> devices;
  if (sys.getDevices(devices) != 0) {
    std::fputs("[]\n", stdout);
    std::fflush(stdout);
    return 1;
  }
  ObjectID defaultInput = 0, defaultOutput = 0;
  if (sys.getDefaultInputDevice(defaultInput) != 0) defaultInput = 0;
  if (sys.getDefaultOutputDevice(defaultOutput) != 0) defaultOutput = 0;

  std::fputs("[\n", stdout);
  for (size_t i = 0; i < devices.size(); ++i) {
    ObjectID device = devices[i];
    std::string name = read_device_name(sys, device);
    std::string uid = read_device_uid(sys, device);
    uint32_t inputChannels = get_channel_count(sys, device, Scope::Input);
    uint32_t outputChannels = get_channel_count(sys, device, Scope::Output);
    double rate = 0;
    // A rate that is not a finite number would make the document invalid JSON.
    if (sys.getNominalSampleRate(device, rate) != 0 || !std::isfinite(rate)) rate = 0;

    std::printf("  {\"id\": %u, \"name\": ", unsigned(device));
    tiralo_json_print_escaped(name.c_str());
    std::fputs(", \"uid\": ", stdout);
    tiralo_json_print_escaped(uid.c_str());
    std::printf(
        ", \"inputChannels\": %u, \"outputChannels\": %u, \"sampleRate\": %.0f, "
        "\"defaultInput\": %s, \"defaultOutput\": %s, \"inputChannelNames\": ",
        unsigned(inputChannels), unsigned(outputChannels), rate,
        device == defaultInput && device != 0 ? "true" : "false",
        device == defaultOutput && device != 0 ? "true" : "false");
    print_channel_names_json(sys, device, Scope::Input, inputChannels);
    std::fputs(", \"outputChannelNames\": ", stdout);
    print_channel_names_json(sys, device, Scope::Output, outputChannels);
    std::fputs(i + 1 < devices.size() ? "},\n" : "}\n", stdout);
  }
  std::fputs("]\n", stdout);
  std::fflush(stdout);
  return 0;
}

}  // namespace tiralo
