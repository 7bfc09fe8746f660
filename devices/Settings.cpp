// The two changes the host application asks for: nominal sample rates and input volume.
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "common/StatusLine.h"
#include "devices/DeviceText.h"
#include "devices/Ratectl.h"

namespace tiralo {

using audio::Status;

namespace {

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

// Whether haystack contains needle, ASCII letters compared without case.
bool contains_ignoring_case(const std::string& haystack, const char* needle) {
  size_t n = std::char_traits<char>::length(needle);
  if (n > haystack.size()) return false;
  for (size_t start = 0; start + n <= haystack.size(); ++start) {
    size_t k = 0;
    while (k < n && ascii_lower(haystack[start + k]) == ascii_lower(needle[k])) ++k;
    if (k == n) return true;
  }
  return false;
}

}  // namespace

int set_sample_rate(AudioSystem& sys, const char* deviceName, double rate) {
  // Written so that NaN is refused too.
  if (!(rate > 0)) {
    std::fprintf(stderr, "Refusing to set a non-positive sample rate (%.0f Hz).\n", rate);
    std::fflush(stderr);
    return 1;
  }
  std::vector<ObjectID> devices;
  if (sys.getDevices(devices) != 0) return 1;
  ObjectID defaultInput = 0, defaultOutput = 0;
  if (sys.getDefaultInputDevice(defaultInput) != 0) defaultInput = 0;
  if (sys.getDefaultOutputDevice(defaultOutput) != 0) defaultOutput = 0;
  bool byName = deviceName != nullptr && deviceName[0] != '\0';

  int changed = 0;
  // Walking the device list sets a device that is both default input and output once.
  for (ObjectID device : devices) {
    std::string name = read_device_name(sys, device);
    bool target = byName ? contains_ignoring_case(name, deviceName)
                         : device != 0 && (device == defaultInput || device == defaultOutput);
    if (!target) continue;
    double oldRate = 0;
    if (sys.getNominalSampleRate(device, oldRate) != 0) oldRate = 0;
    // A refused change is silent: the exit status says whether anything changed.
    if (sys.setNominalSampleRate(device, rate) != 0) continue;
    // A line feed in a device name must not split the line.
    char shown[kDeviceTextMax + 1];
    copy_single_line(shown, sizeof shown, name.c_str());
    status_line(stdout, "Set '%s' (ID %u) from %.0f Hz to %.0f Hz\n", shown, unsigned(device),
                oldRate, rate);
    ++changed;
  }
  return changed > 0 ? 0 : 1;
}

int set_input_volume(AudioSystem& sys, float volume) {
  // NaN is no volume at all; it is read as 0 like any other text that is not a number.
  if (std::isnan(volume)) volume = 0.0f;
  if (volume < 0.0f) volume = 0.0f;
  if (volume > 1.0f) volume = 1.0f;
  ObjectID device = 0;
  if (sys.getDefaultInputDevice(device) != 0) return 1;
  // Devices without a main volume control have one per channel; the first stands in.
  Status status = sys.setVolumeScalar(device, Scope::Input, 0, volume);
  if (status != 0) status = sys.setVolumeScalar(device, Scope::Input, 1, volume);
  status_line(stdout, "Set input device %u volume to %.2f (status: %d)\n", unsigned(device),
              double(volume), int(status));
  return status == 0 ? 0 : 1;
}

}  // namespace tiralo
