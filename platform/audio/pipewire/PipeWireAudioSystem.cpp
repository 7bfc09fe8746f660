// The AudioSystem methods of the PipeWire backend: reads answer from the graph mirror
// (PipeWireGraph), changes are sent to the daemon and succeed only once the graph shows them.
#include "platform/audio/pipewire/PipeWireAudioSystem.h"

#include <spa/param/props.h>
#include <spa/pod/builder.h>

#include <algorithm>
#include <cmath>

#include "platform/audio/pipewire/PipeWireGraph.h"
#include "platform/audio/pipewire/PipeWireInputUnit.h"

namespace tiralo::audio {
namespace pw {

// --- AudioSystem ----------------------------------------------------------------------

Status PipeWireAudioSystem::getDevices(std::vector<ObjectID>& out) {
  // Every read takes the loop lock first, so the graph mirror cannot change under it; the
  // system-object reads also answer kNotRunning while the daemon is not connected.
  Lock lock(loop_);
  if (!connected_) return status::kNotRunning;
  out = deviceIdsLocked();
  return status::kOk;
}

Status PipeWireAudioSystem::getDefaultInputDevice(ObjectID& out) {
  Lock lock(loop_);
  if (!connected_) return status::kNotRunning;
  // The default source and sink are looked up by these two keys, so the input and output defaults
  // are read separately.
  out = defaultLocked("default.audio.source", true);
  return status::kOk;
}

Status PipeWireAudioSystem::getDefaultOutputDevice(ObjectID& out) {
  Lock lock(loop_);
  if (!connected_) return status::kNotRunning;
  out = defaultLocked("default.audio.sink", false);
  return status::kOk;
}

Status PipeWireAudioSystem::getDeviceName(ObjectID device, std::string& out) {
  Lock lock(loop_);
  const Node* n = deviceLocked(device);
  if (!n) return status::kBadObject;
  // The description is preferred and the node name is the fallback, so a node without a
  // description has the same name and UID.
  out = n->description.empty() ? n->name : n->description;
  return status::kOk;
}

Status PipeWireAudioSystem::getDeviceUID(ObjectID device, std::string& out) {
  Lock lock(loop_);
  const Node* n = deviceLocked(device);
  if (!n) return status::kBadObject;
  out = n->name;
  return status::kOk;
}

// Answers at most one buffer holding every channel position of the node in that direction. For
// example, a stereo sink gives {2} for Output and an empty list, still with kOk, for Input.
Status PipeWireAudioSystem::getStreamConfiguration(ObjectID device, Scope scope,
                                                   std::vector<uint32_t>& channelsPerBuffer) {
  Lock lock(loop_);
  const Node* n = deviceLocked(device);
  if (!n) return status::kBadObject;
  // Global scope has no stream layout, so it is refused rather than answered empty.
  if (scope == Scope::Global) return status::kUnknownProperty;
  const bool has = scope == Scope::Input ? n->isSource() : n->isSink();
  const size_t channels = has ? n->positions().size() : 0;
  // One interleaved stream per direction, as a capture or playback stream sees the node.
  channelsPerBuffer.clear();
  if (channels) channelsPerBuffer.push_back(uint32_t(channels));
  return status::kOk;
}

Status PipeWireAudioSystem::getBufferFrameSize(ObjectID device, Scope, uint32_t& out) {
  Lock lock(loop_);
  if (!deviceLocked(device)) return status::kBadObject;
  // The scope is ignored and every live device reports the same graph quantum, because the cycle
  // belongs to the graph, not the node.
  out = quantumLocked();
  return status::kOk;
}

// The graph may run any cycle from clock.min-quantum to clock.max-quantum as its clients ask
// for other latencies; a forced quantum may lie outside that range.
Status PipeWireAudioSystem::getBufferFrameSizeRange(ObjectID device, Scope, uint32_t& min,
                                                    uint32_t& max) {
  Lock lock(loop_);
  if (!deviceLocked(device)) return status::kBadObject;
  // Both ends come from the settings through quantum_range, whatever the scope.
  quantum_range(settingsLocked(), min, max);
  return status::kOk;
}

Status PipeWireAudioSystem::getNominalSampleRate(ObjectID device, double& out) {
  Lock lock(loop_);
  const Node* n = deviceLocked(device);
  if (!n) return status::kBadObject;
  out = nominalRateLocked(*n);
  return status::kOk;
}

Status PipeWireAudioSystem::setNominalSampleRate(ObjectID device, double rate) {
  Lock lock(loop_);
  if (!deviceLocked(device)) return status::kBadObject;
  // Only whole rates from 1000 to 768000 pass, and a NaN fails both comparisons. For example,
  // 44100.5 or 500 gives kIllegalOperation before anything is sent.
  if (!(rate >= 1000 && rate <= 768000) || rate != std::floor(rate))
    return status::kIllegalOperation;
  const Metadata* settings = metadataLocked("settings");
  if (!settings || !settings->proxy) return status::kUnsupportedOperation;
  const std::string value = std::to_string(uint32_t(rate));
  // The graph clock is shared by the session's devices; see docs/pipewire.md.
  const uint32_t settingsId = settings->globalId;
  const uint32_t errorsBefore = settings->errors;
  const int res = pw_metadata_set_property(reinterpret_cast<pw_metadata*>(settings->proxy), 0,
                                           "clock.force-rate", nullptr, value.c_str());
  if (res < 0) return status::kUnspecified;
  // Confirmed only by the metadata's own event; the daemon may refuse it with an error.
  for (int i = 0; i < kSettleRoundtrips; ++i) {
    if (const Status st = roundtripLocked(); st != status::kOk) return st;
    auto it = metadata_.find(settingsId);
    // A settings object that disappears during the wait means the session is gone, not that the
    // rate was refused.
    if (it == metadata_.end()) return status::kNotRunning;
    if (it->second->errors != errorsBefore) return proxy_error_status(it->second->lastError);
    if (settingLocked("clock.force-rate") == value) return status::kOk;
  }
  // No error and no matching value after kSettleRoundtrips passes counts as a refusal.
  return audio_status::kRefused;
}

Status PipeWireAudioSystem::getIsAlive(ObjectID device, uint32_t& out) {
  Lock lock(loop_);
  if (!deviceLocked(device)) return status::kBadObject;
  // Any device the mirror still holds counts as alive; a device that has gone gives kBadObject
  // instead of 0.
  out = 1;
  return status::kOk;
}

Status PipeWireAudioSystem::getElementName(ObjectID device, Scope scope, uint32_t element,
                                           std::string& out) {
  Lock lock(loop_);
  const Node* n = deviceLocked(device);
  if (!n) return status::kBadObject;
  const bool has = scope == Scope::Input    ? n->isSource()
                   : scope == Scope::Output ? n->isSink()
                                            : false;
  const std::vector<std::string> positions = n->positions();
  // Elements are one-based positions, so element 0, an element past the count, or the wrong
  // direction or Global scope is kUnknownProperty.
  if (!has || element == 0 || element > positions.size()) return status::kUnknownProperty;
  out = positions[element - 1];
  return status::kOk;
}

Status PipeWireAudioSystem::setVolumeScalar(ObjectID device, Scope scope, uint32_t element,
                                            float value) {
  Lock lock(loop_);
  const Node* n = deviceLocked(device);
  if (!n) return status::kBadObject;
  const bool has = scope == Scope::Input    ? n->isSource()
                   : scope == Scope::Output ? n->isSink()
                                            : false;
  if (!has || !n->proxy) return status::kUnknownProperty;
  // The range check also rejects NaN.
  if (!(value >= 0.f && value <= 1.f)) return status::kIllegalOperation;
  std::vector<float> vols = n->channelVolumes;
  const size_t channels = n->positions().size();
  // A stored volume list whose length differs from the channel count is rebuilt at unity gain, so
  // setting one channel leaves the others at 1.
  if (vols.size() != channels) vols.assign(channels, 1.f);
  // Element 0 sets every channel, and any other element sets only that one-based channel. For
  // example, 0.5 becomes gain 0.125.
  if (vols.empty() || element > vols.size()) return status::kUnknownProperty;
  // A volume scalar is a fader position; PipeWire's channel volumes are linear gains.
  // The cubic mapping is the one desktop mixers (wpctl, pavucontrol) use.
  const float gain = value * value * value;
  if (element == 0)
    std::fill(vols.begin(), vols.end(), gain);
  else
    vols[element - 1] = gain;
  // The Props object is built in this stack buffer; if it does not fit, the pop returns null,
  // which is reported as kUnspecified.
  uint8_t buffer[1024];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
  spa_pod_frame f;
  spa_pod_builder_push_object(&b, &f, SPA_TYPE_OBJECT_Props, SPA_PARAM_Props);
  spa_pod_builder_prop(&b, SPA_PROP_channelVolumes, 0);
  spa_pod_builder_array(&b, sizeof(float), SPA_TYPE_Float, uint32_t(vols.size()), vols.data());
  const spa_pod* pod = static_cast<const spa_pod*>(spa_pod_builder_pop(&b, &f));
  if (!pod) return status::kUnspecified;
  const uint32_t errorsBefore = n->errors;
  if (pw_node_set_param(reinterpret_cast<pw_node*>(n->proxy), SPA_PARAM_Props, 0, pod) < 0)
    return status::kUnspecified;
  // Success only once the node reports the new volumes in its Props (the daemon may refuse
  // the change, or the node may keep its own value); the node may go meanwhile.
  for (int i = 0; i < kSettleRoundtrips; ++i) {
    if (const Status st = roundtripLocked(); st != status::kOk) return st;
    // The node is looked up again on each pass, because a roundtrip may remove it and leave the
    // old pointer dangling.
    n = deviceLocked(device);
    if (!n) return status::kBadObject;
    if (n->errors != errorsBefore) return proxy_error_status(n->lastError);
    // The node's reported volumes must match the whole requested list, not just the changed
    // element.
    if (volumes_match(n->channelVolumes, vols)) return status::kOk;
  }
  return audio_status::kRefused;
}

Status PipeWireAudioSystem::addPropertyListener(ObjectID object, const PropertyAddress& address,
                                                PropertyListenerProc proc, void* clientData) {
  // A null proc is rejected before the lock, so it gets kParamError even for a bad object.
  if (!proc) return status::kParamError;
  Lock lock(loop_);
  if (object != kSystemObject && !deviceLocked(object)) return status::kBadObject;
  for (const Listener& l : listeners_)
    if (l.object == object && l.address == address && l.proc == proc && l.clientData == clientData)
      return status::kOk;  // already there: still one call per change
  // Duplicates never reach this line, so the list holds each listener at most once.
  listeners_.push_back({object, address, proc, clientData});
  return status::kOk;
}

Status PipeWireAudioSystem::removePropertyListener(ObjectID object, const PropertyAddress& address,
                                                   PropertyListenerProc proc, void* clientData) {
  Lock lock(loop_);
  // At most one entry can match, because addPropertyListener refuses to store duplicates. The
  // object is not checked here, so a listener on a device that has since gone can still be
  // removed.
  auto it = std::find_if(listeners_.begin(), listeners_.end(), [&](const Listener& l) {
    return l.object == object && l.address == address && l.proc == proc &&
           l.clientData == clientData;
  });
  if (it == listeners_.end()) return status::kIllegalOperation;
  listeners_.erase(it);
  return status::kOk;
}

Status PipeWireAudioSystem::newInputUnit(std::unique_ptr<InputUnit>& out) {
  // The unit is built around this system and reports success without checking the connection.
  out = make_input_unit(*this);
  return status::kOk;
}

}  // namespace pw

std::unique_ptr<AudioSystem> pipewire_audio_system_connect(std::string& error) {
  auto sys = std::make_unique<pw::PipeWireAudioSystem>();
  // If the connection fails, the system is dropped and null is returned, with error left as
  // connect set it.
  if (!sys->connect(error, false)) return nullptr;
  return sys;
}

std::unique_ptr<AudioSystem> pipewire_audio_system_keep_connecting(std::string& error) {
  auto sys = std::make_unique<pw::PipeWireAudioSystem>();
  // Differs from pipewire_audio_system_connect only in the flag passed to connect.
  if (!sys->connect(error, true)) return nullptr;
  return sys;
}

}  // namespace tiralo::audio
