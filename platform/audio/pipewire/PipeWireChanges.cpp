/*
 * Compares two Published snapshots and returns each property address whose value differs, in the
 * order listeners hear them.
 */
#include "platform/audio/pipewire/PipeWireChanges.h"

namespace tiralo::audio::pw {

std::vector<Change> changes_between(const Published& before, const Published& now,
                                    bool forceDevices) {
  std::vector<Change> out;
  // A device present only in before is announced through kDeviceIsAlive on its own ID, since it is
  // gone from now.
  for (const auto& [id, old] : before.perDevice)
    if (!now.perDevice.count(id)) out.push_back({id, {prop::kDeviceIsAlive, Scope::Global, 0}});
  if (forceDevices || now.devices != before.devices)
    out.push_back({kSystemObject, {prop::kDevices, Scope::Global, 0}});
  if (now.defaultInput != before.defaultInput)
    out.push_back({kSystemObject, {prop::kDefaultInputDevice, Scope::Global, 0}});
  if (now.defaultOutput != before.defaultOutput)
    out.push_back({kSystemObject, {prop::kDefaultOutputDevice, Scope::Global, 0}});
  for (const auto& [id, d] : now.perDevice) {
    auto it = before.perDevice.find(id);
    // Devices that are new in now are skipped here; only the kDevices change announces them.
    if (it == before.perDevice.end()) continue;
    if (it->second.rate != d.rate)
      out.push_back({id, {prop::kNominalSampleRate, Scope::Global, 0}});
    if (it->second.input != d.input)
      out.push_back({id, {prop::kStreamConfiguration, Scope::Input, 0}});
    if (it->second.output != d.output)
      out.push_back({id, {prop::kStreamConfiguration, Scope::Output, 0}});
  }
  return out;
}

}  // namespace tiralo::audio::pw
