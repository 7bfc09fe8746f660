#include "platform/audio/sim/SimPlugInHost.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "common/Clock.h"

namespace tiralo::audio {

using namespace tiralo::plugin;

namespace {

// Any Scope other than Input or Output maps to the global scope.
uint32_t scope_code(Scope scope) {
  switch (scope) {
    case Scope::Input:
      return kAudioObjectPropertyScopeInput;
    case Scope::Output:
      return kAudioObjectPropertyScopeOutput;
    default:
      return kAudioObjectPropertyScopeGlobal;
  }
}

// The most frames one read-input operation asks for: the largest buffer the driver's range
// allows. Longer cycles are read in pieces.
constexpr uint32_t kMaxChunkFrames = 4096;

// One client's IO on a plug-in device: added and started when opened, stopped and removed
// when destroyed; render does one read-input operation per piece of the cycle.
class PlugInInputStream : public SimInputStream {
 public:
  // scratch_ holds one full chunk of device channels and is allocated here, so render never
  // allocates. Each stream takes its own client ID from the plug-in.
  PlugInInputStream(std::shared_ptr<SimPlugIn> plugin, AudioObjectID device, AudioObjectID stream,
                    uint32_t deviceChannels, uint32_t channels)
      : plugin_(std::move(plugin)),
        device_(device),
        stream_(stream),
        deviceChannels_(deviceChannels),
        channels_(channels),
        clientID_(plugin_->newClientID()),
        scratch_(size_t(kMaxChunkFrames) * deviceChannels) {}

  // Adds the client, starts IO, then asks whether read-input is supported. added_ and started_ are
  // set only after each step succeeds, so the destructor undoes exactly what was done. If the
  // driver declines read-input, the result is kUnsupportedOperation.
  Status start() {
    AudioServerPlugInDriverRef d = plugin_->driver();
    AudioServerPlugInClientInfo info{clientID_, getpid(), 1, nullptr};
    if (Status s = (*d)->AddDeviceClient(d, device_, &info)) return s;
    added_ = true;
    if (Status s = (*d)->StartIO(d, device_, clientID_)) return s;
    started_ = true;
    Boolean willDo = false, inPlace = false;
    if (Status s = (*d)->WillDoIOOperation(
            d, device_, clientID_, kAudioServerPlugInIOOperationReadInput, &willDo, &inPlace))
      return s;
    return willDo ? status::kOk : status::kUnsupportedOperation;
  }

  // Undoes start in reverse order: stop IO, then remove the client.
  ~PlugInInputStream() override {
    AudioServerPlugInDriverRef d = plugin_->driver();
    if (started_) (*d)->StopIO(d, device_, clientID_);
    if (added_) {
      AudioServerPlugInClientInfo info{clientID_, getpid(), 1, nullptr};
      (*d)->RemoveDeviceClient(d, device_, &info);
    }
  }

  // IO thread: only the driver's IO entries and copies into preallocated memory.
  Status render(uint64_t sampleTime, uint32_t frames, float* out) override {
    AudioServerPlugInDriverRef d = plugin_->driver();
    const uint32_t op = kAudioServerPlugInIOOperationReadInput;
    uint32_t done = 0;
    while (done < frames) {
      // Cycles longer than one chunk are read in pieces: 10000 frames become 4096, 4096 and 1808.
      const uint32_t n = std::min(frames - done, kMaxChunkFrames);
      AudioServerPlugInIOCycleInfo cycle{};
      // The counter advances once per piece, so one render split into three pieces counts three IO
      // cycles.
      cycle.mIOCycleCounter = ++cycles_;
      cycle.mNominalIOBufferFrameSize = n;
      cycle.mCurrentTime.mHostTime = host_ticks();
      // Each piece's input time is offset by the frames already read in this render.
      cycle.mInputTime.mSampleTime = double(sampleTime + done);
      cycle.mInputTime.mHostTime = cycle.mCurrentTime.mHostTime;
      (*d)->BeginIOOperation(d, device_, clientID_, op, n, &cycle);
      // EndIOOperation runs even when DoIOOperation fails, so every Begin is paired with an End
      // before the status is returned.
      Status s = (*d)->DoIOOperation(d, device_, stream_, clientID_, op, n, &cycle, scratch_.data(),
                                     nullptr);
      (*d)->EndIOOperation(d, device_, clientID_, op, n, &cycle);
      if (s != status::kOk) return s;
      // Copies the first channels_ device channels of each frame and fills extra client channels
      // with silence. A 1-channel device rendered for 2 channels gives channel 1 all zeros.
      float* dst = out + size_t(done) * channels_;
      for (uint32_t f = 0; f < n; ++f) {
        for (uint32_t c = 0; c < channels_; ++c)
          dst[size_t(f) * channels_ + c] =
              c < deviceChannels_ ? scratch_[size_t(f) * deviceChannels_ + c] : 0.0f;
      }
      done += n;
    }
    return status::kOk;
  }

 private:
  std::shared_ptr<SimPlugIn> plugin_;
  const AudioObjectID device_;
  const AudioObjectID stream_;
  const uint32_t deviceChannels_;
  const uint32_t channels_;
  const uint32_t clientID_;
  std::vector<float> scratch_;
  // Touched only by render, on the IO thread.
  uint64_t cycles_ = 0;
  bool added_ = false;
  bool started_ = false;
};

}  // namespace

// ---- SimPlugIn --------------------------------------------------------------------------------

std::shared_ptr<SimPlugIn> SimPlugIn::load(const std::string& path, const std::string& factory,
                                           std::string& error) {
  // host_.owner is set before the driver receives the interface, because the host callbacks reach
  // this SimPlugIn only through that pointer.
  std::shared_ptr<SimPlugIn> p(new SimPlugIn());
  p->host_.iface.PropertiesChanged = hostPropertiesChanged;
  p->host_.iface.RequestDeviceConfigurationChange = hostRequestChange;
  p->host_.owner = p.get();
  p->loaded_ = plugin::LoadedDriver::load(path, factory, &p->host_.iface, error);
  // On failure returns null; the error string was passed to LoadedDriver::load.
  if (!p->loaded_) return nullptr;
  return p;
}

OSStatus SimPlugIn::hostPropertiesChanged(AudioServerPlugInHostRef host, AudioObjectID, UInt32,
                                          const AudioObjectPropertyAddress*) {
  // Only counts property changes, with an atomic increment; nothing else here reacts to them.
  reinterpret_cast<const HostBlock*>(host)->owner->propertiesChanged_.fetch_add(1);
  return 0;
}

// This host has no IO of its own to pause: the change is safe at once.
OSStatus SimPlugIn::hostRequestChange(AudioServerPlugInHostRef host, AudioObjectID device,
                                      UInt64 action, void* info) {
  // The configuration change is performed at once, on the thread that requested it.
  AudioServerPlugInDriverRef d = reinterpret_cast<const HostBlock*>(host)->owner->driver();
  return (*d)->PerformDeviceConfigurationChange(d, device, action, info);
}

// These getters forward to the loaded driver's typed property reads unchanged.
Status SimPlugIn::getU32(AudioObjectID object, uint32_t selector, uint32_t scope, uint32_t element,
                         uint32_t& out) const {
  return loaded_->getU32(object, selector, scope, element, out);
}

Status SimPlugIn::getF64(AudioObjectID object, uint32_t selector, uint32_t scope,
                         double& out) const {
  return loaded_->getF64(object, selector, scope, out);
}

Status SimPlugIn::getString(AudioObjectID object, uint32_t selector, uint32_t scope,
                            uint32_t element, std::string& out) const {
  return loaded_->getString(object, selector, scope, element, out);
}

Status SimPlugIn::getIDs(AudioObjectID object, uint32_t selector, uint32_t scope,
                         std::vector<AudioObjectID>& out) const {
  return loaded_->getIDs(object, selector, scope, out);
}

Status SimPlugIn::getFormat(AudioObjectID stream, AudioStreamBasicDescription& out) const {
  return loaded_->getFormat(stream, out);
}

// ---- SimPlugInDevice ---------------------------------------------------------------------------

SimPlugInDevice::SimPlugInDevice(ObjectID id, std::shared_ptr<SimPlugIn> plugin,
                                 AudioObjectID driverDevice)
    : SimDevice(id), plugin_(std::move(plugin)), device_(driverDevice) {}

Status SimPlugInDevice::name(std::string& out) const {
  return plugin_->getString(device_, kAudioObjectPropertyName, kAudioObjectPropertyScopeGlobal, 0,
                            out);
}

Status SimPlugInDevice::uid(std::string& out) const {
  return plugin_->getString(device_, kAudioDevicePropertyDeviceUID, kAudioObjectPropertyScopeGlobal,
                            0, out);
}

// One entry per input or output stream, holding its channels per frame, so two streams of 2 and 1
// give {2,1}. Any failed read returns early, leaving out unchanged.
Status SimPlugInDevice::streamConfiguration(Scope scope, std::vector<uint32_t>& out) const {
  std::vector<AudioObjectID> streams;
  if (Status s = plugin_->getIDs(device_, kAudioDevicePropertyStreams, scope_code(scope), streams))
    return s;
  std::vector<uint32_t> channels;
  for (AudioObjectID stream : streams) {
    AudioStreamBasicDescription f{};
    if (Status s = plugin_->getFormat(stream, f)) return s;
    channels.push_back(f.mChannelsPerFrame);
  }
  out = std::move(channels);
  return status::kOk;
}

Status SimPlugInDevice::bufferFrameSize(Scope scope, uint32_t& out) const {
  return plugin_->getU32(device_, kAudioDevicePropertyBufferFrameSize, scope_code(scope), 0, out);
}

Status SimPlugInDevice::nominalSampleRate(double& out) const {
  return plugin_->getF64(device_, kAudioDevicePropertyNominalSampleRate,
                         kAudioObjectPropertyScopeGlobal, out);
}

Status SimPlugInDevice::setNominalSampleRate(double rate) {
  AudioServerPlugInDriverRef d = plugin_->driver();
  AudioObjectPropertyAddress a{kAudioDevicePropertyNominalSampleRate,
                               kAudioObjectPropertyScopeGlobal, 0};
  // Writes the rate directly as a driver property, with no qualifier; later reads report whatever
  // the driver then holds.
  return (*d)->SetPropertyData(d, device_, getpid(), &a, 0, nullptr, sizeof rate, &rate);
}

Status SimPlugInDevice::elementName(Scope scope, uint32_t element, std::string& out) const {
  // Channels exist only where the scope has streams.
  std::vector<uint32_t> streams;
  // Elements are numbered 1 to the scope's channel total. With streams {2,1}, elements 1 to 3 are
  // valid; 0 and 4 are rejected.
  if (Status s = streamConfiguration(scope, streams)) return s;
  uint32_t channels = 0;
  for (uint32_t c : streams) channels += c;
  if (element == 0 || element > channels) return status::kUnknownProperty;
  return plugin_->getString(device_, kAudioObjectPropertyElementName, scope_code(scope), element,
                            out);
}

// The driver publishes no controls: volume is a property it does not have.
Status SimPlugInDevice::setVolumeScalar(Scope, uint32_t, float) { return status::kUnknownProperty; }
Status SimPlugInDevice::volumeScalar(Scope, uint32_t, float&) const {
  return status::kUnknownProperty;
}

// A device marked dead or removed reads 0 without asking the driver; otherwise the driver's own
// liveness is returned.
Status SimPlugInDevice::isAlive(uint32_t& out) const {
  if (!alive()) {
    out = 0;
    return status::kOk;
  }
  return plugin_->getU32(device_, kAudioDevicePropertyDeviceIsAlive,
                         kAudioObjectPropertyScopeGlobal, 0, out);
}

Status SimPlugInDevice::openInput(double sampleRate, uint32_t channels,
                                  std::unique_ptr<SimInputStream>& out) {
  double rate = 0;
  if (Status s = nominalSampleRate(rate)) return s;
  // This device does no rate conversion: the requested rate must exactly equal the driver's
  // nominal rate.
  if (sampleRate != rate || channels == 0) return status::kUnsupportedFormat;
  std::vector<AudioObjectID> streams;
  if (Status s = plugin_->getIDs(device_, kAudioDevicePropertyStreams,
                                 kAudioObjectPropertyScopeInput, streams))
    return s;
  // Only the first input stream is opened and read.
  if (streams.empty()) return status::kUnsupportedOperation;
  AudioStreamBasicDescription f{};
  if (Status s = plugin_->getFormat(streams[0], f)) return s;
  // Only 32-bit float linear PCM is accepted.
  if (f.mFormatID != kAudioFormatLinearPCM || f.mBitsPerChannel != 32 ||
      (f.mFormatFlags & kAudioFormatFlagIsFloat) == 0 || f.mChannelsPerFrame == 0)
    return status::kUnsupportedFormat;
  auto stream = std::make_unique<PlugInInputStream>(plugin_, device_, streams[0],
                                                    f.mChannelsPerFrame, channels);
  // If start fails, the stream is destroyed here, and its destructor stops IO and removes the
  // client.
  if (Status s = stream->start()) return s;
  out = std::move(stream);
  return status::kOk;
}

// ---- Loading into a world
// -------------------------------------------------------------------------

bool sim_load_plugin(SimAudioSystem& system, const SimPlugInConfig& config, std::string& error) {
  auto plugin = SimPlugIn::load(config.path, config.factory, error);
  if (!plugin) return false;
  std::vector<AudioObjectID> devices;
  if (Status s = plugin->getIDs(kAudioObjectPlugInObject, kAudioPlugInPropertyDeviceList,
                                kAudioObjectPropertyScopeGlobal, devices)) {
    error = "plug-in '" + config.path + "': device list failed with status " + std::to_string(s);
    return false;
  }
  // New devices use config.id, or else the lowest ID above every existing device and not below 2.
  // With existing IDs {2,5}, three driver devices get 6, 7 and 8.
  ObjectID next = config.id;
  if (next == 0) {
    std::vector<ObjectID> existing;
    system.getDevices(existing);
    next = 2;
    for (ObjectID id : existing) next = std::max(next, id + 1);
  }
  for (AudioObjectID device : devices) {
    auto simDevice = std::make_shared<SimPlugInDevice>(next, plugin, device);
    // The first failure stops loading; devices added before it remain in the world.
    if (Status s = system.addDevice(simDevice)) {
      error = "plug-in '" + config.path + "': cannot add device " + std::to_string(next) +
              " (status " + std::to_string(s) + ")";
      return false;
    }
    ++next;
  }
  return true;
}

}  // namespace tiralo::audio
