// libpipewire-module-tiralo-remote: the PipeWire daemon as the audio server of TiraloRemote.
// The module loads the driver bundle through its factory, initialises it with a host
// interface, reads its device through the driver's own property entries and publishes it as
// an Audio/Source node; the node's process callback (the graph's real-time thread) is the IO
// thread that runs the driver's read-input operation straight into the node's buffer.
//
// Loaded from the daemon's configuration:
//
//   context.modules = [
//     { name = /path/to/libpipewire-module-tiralo-remote.so
//       args = {
//         #tiralo.plugin.path    = /path/to/libTiraloRemote.so   # default: beside the module
//         #tiralo.plugin.factory = TiraloRemote_Create
//         #node.name             = <the device UID>  "Tiralo_Remote_Audio_Device_UID"
//         #node.description      = <the device name> "Tiralo Remote"
//       } }
//   ]
//
// The device's UID is the node's name (how the platform audio backend identifies devices)
// and its name the node's description (what people and recording clients see).
#include <dlfcn.h>
#include <pipewire/impl.h>
#include <spa/param/audio/format-utils.h>
#include <spa/utils/result.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "platform/audioserver/PlugInLoader.h"

namespace {

using namespace tiralo::plugin;

constexpr const char* kDefaultFactory = "TiraloRemote_Create";
constexpr const char* kBundleFile = "libTiraloRemote.so";
// The most frames one read-input operation may ask for: the top of the driver's buffer range.
constexpr uint32_t kMaxChunkFrames = 4096;

struct Impl;

// First member, so the host reference the driver hands back leads to the module.
struct HostBlock {
  AudioServerPlugInHostInterface iface;
  Impl* owner;
};

struct Impl {
  pw_context* context = nullptr;
  pw_impl_module* module = nullptr;
  spa_hook moduleListener{};
  pw_properties* props = nullptr;

  pw_core* core = nullptr;
  spa_hook coreListener{};
  spa_hook coreProxyListener{};
  bool coreHooked = false;
  bool doDisconnect = false;

  pw_stream* stream = nullptr;
  spa_hook streamListener{};

  HostBlock host{};
  std::unique_ptr<LoadedDriver> driver;
  AudioObjectID device = 0;
  AudioObjectID inputStream = 0;
  uint32_t channels = 2;
  double rate = 48000;
  uint32_t bufferFrames = 512;
  const uint32_t clientID = 1;  // the graph is the device's one client
  bool clientAdded = false;
  bool ioStarted = false;
  uint64_t cycles = 0;
};

OSStatus host_properties_changed(AudioServerPlugInHostRef host, AudioObjectID object, UInt32 n,
                                 const AudioObjectPropertyAddress* addresses) {
  (void)host;
  for (UInt32 i = 0; i < n; ++i)
    pw_log_info("tiralo-remote: object %u property '%.4s' changed", object,
                reinterpret_cast<const char*>(&addresses[i].mSelector));
  return 0;
}

// The graph keeps running through the change: the driver only stores a value, so it is safe
// to perform at once.
OSStatus host_request_change(AudioServerPlugInHostRef host, AudioObjectID device, UInt64 action,
                             void* info) {
  Impl* impl = reinterpret_cast<const HostBlock*>(host)->owner;
  AudioServerPlugInDriverRef d = impl->driver->driver();
  return (*d)->PerformDeviceConfigurationChange(d, device, action, info);
}

void start_io(Impl* impl) {
  if (impl->ioStarted || !impl->driver) return;
  AudioServerPlugInDriverRef d = impl->driver->driver();
  // Each time the node starts streaming a new recording begins: adding the known client
  // again resets its reader, which would otherwise resume where the last recording left off,
  // a whole ring behind the writer. Safe beside the graph thread: the driver takes the slot
  // out of the IO thread's sight while it resets it.
  AudioServerPlugInClientInfo info{impl->clientID, getpid(), 1, nullptr};
  if (OSStatus s = (*d)->AddDeviceClient(d, impl->device, &info)) {
    pw_log_warn("tiralo-remote: AddDeviceClient failed with status %d", int(s));
  } else {
    impl->clientAdded = true;
  }
  if ((*d)->StartIO(d, impl->device, impl->clientID) == 0) impl->ioStarted = true;
}

void stop_io(Impl* impl) {
  if (!impl->ioStarted) return;
  AudioServerPlugInDriverRef d = impl->driver->driver();
  (*d)->StopIO(d, impl->device, impl->clientID);
  impl->ioStarted = false;
}

// Real-time thread: only the driver's IO entries, into the node's own buffer.
void on_process(void* data) {
  Impl* impl = static_cast<Impl*>(data);
  pw_buffer* b = pw_stream_dequeue_buffer(impl->stream);
  if (b == nullptr) return;
  spa_data* bd = &b->buffer->datas[0];
  const uint32_t stride = 4 * impl->channels;
  if (bd->data == nullptr || bd->maxsize < stride) {
    pw_stream_queue_buffer(impl->stream, b);
    return;
  }
  uint32_t frames = bd->maxsize / stride;
  if (b->requested != 0 && b->requested < frames) frames = uint32_t(b->requested);
  AudioServerPlugInDriverRef d = impl->driver->driver();
  const uint32_t op = kAudioServerPlugInIOOperationReadInput;
  auto* out = static_cast<uint8_t*>(bd->data);
  for (uint32_t done = 0; done < frames;) {
    const uint32_t n = std::min(frames - done, kMaxChunkFrames);
    AudioServerPlugInIOCycleInfo cycle{};
    cycle.mIOCycleCounter = ++impl->cycles;
    cycle.mNominalIOBufferFrameSize = n;
    (*d)->BeginIOOperation(d, impl->device, impl->clientID, op, n, &cycle);
    (*d)->DoIOOperation(d, impl->device, impl->inputStream, impl->clientID, op, n, &cycle,
                        out + size_t(done) * stride, nullptr);
    (*d)->EndIOOperation(d, impl->device, impl->clientID, op, n, &cycle);
    done += n;
  }
  bd->chunk->offset = 0;
  bd->chunk->stride = int32_t(stride);
  bd->chunk->size = frames * stride;
  pw_stream_queue_buffer(impl->stream, b);
}

void on_state_changed(void* data, pw_stream_state, pw_stream_state state, const char* error) {
  Impl* impl = static_cast<Impl*>(data);
  switch (state) {
    case PW_STREAM_STATE_STREAMING:
      start_io(impl);
      break;
    case PW_STREAM_STATE_ERROR:
      pw_log_error("tiralo-remote: stream error: %s", error ? error : "unknown");
      stop_io(impl);
      pw_impl_module_schedule_destroy(impl->module);
      break;
    case PW_STREAM_STATE_UNCONNECTED:
      stop_io(impl);
      pw_impl_module_schedule_destroy(impl->module);
      break;
    default:
      stop_io(impl);
      break;
  }
}

void on_stream_destroy(void* data) {
  Impl* impl = static_cast<Impl*>(data);
  spa_hook_remove(&impl->streamListener);
  impl->stream = nullptr;
}

const pw_stream_events kStreamEvents = {
    .version = PW_VERSION_STREAM_EVENTS,
    .destroy = on_stream_destroy,
    .state_changed = on_state_changed,
    .process = on_process,
};

void on_core_error(void* data, uint32_t id, int seq, int res, const char* message) {
  Impl* impl = static_cast<Impl*>(data);
  pw_log_error("tiralo-remote: error id:%u seq:%d res:%d (%s): %s", id, seq, res, spa_strerror(res),
               message);
  if (id == PW_ID_CORE && res == -EPIPE) pw_impl_module_schedule_destroy(impl->module);
}

const pw_core_events kCoreEvents = {
    .version = PW_VERSION_CORE_EVENTS,
    .error = on_core_error,
};

void on_core_destroy(void* data) {
  Impl* impl = static_cast<Impl*>(data);
  spa_hook_remove(&impl->coreListener);
  spa_hook_remove(&impl->coreProxyListener);
  impl->coreHooked = false;
  impl->core = nullptr;
  pw_impl_module_schedule_destroy(impl->module);
}

const pw_proxy_events kCoreProxyEvents = {
    .version = PW_VERSION_PROXY_EVENTS,
    .destroy = on_core_destroy,
};

// Reverse order of creation: the node (and its real-time callback) first, then the client,
// then the driver and its bundle.
void impl_destroy(Impl* impl) {
  if (impl->stream) pw_stream_destroy(impl->stream);
  if (impl->driver) {
    stop_io(impl);
    if (impl->clientAdded) {
      AudioServerPlugInDriverRef d = impl->driver->driver();
      AudioServerPlugInClientInfo info{impl->clientID, getpid(), 1, nullptr};
      (*d)->RemoveDeviceClient(d, impl->device, &info);
    }
    impl->driver.reset();
  }
  if (impl->coreHooked) {
    // Going away on purpose: the core's end must not schedule this module's destruction.
    spa_hook_remove(&impl->coreListener);
    spa_hook_remove(&impl->coreProxyListener);
    impl->coreHooked = false;
  }
  if (impl->core && impl->doDisconnect) pw_core_disconnect(impl->core);
  pw_properties_free(impl->props);
  delete impl;
}

void on_module_destroy(void* data) {
  Impl* impl = static_cast<Impl*>(data);
  spa_hook_remove(&impl->moduleListener);
  impl_destroy(impl);
}

const pw_impl_module_events kModuleEvents = {
    .version = PW_VERSION_IMPL_MODULE_EVENTS,
    .destroy = on_module_destroy,
};

// The bundle beside this module's own file.
std::string default_bundle_path() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&default_bundle_path), &info) == 0 ||
      info.dli_fname == nullptr)
    return kBundleFile;
  std::string self = info.dli_fname;
  size_t slash = self.rfind('/');
  return slash == std::string::npos ? kBundleFile : self.substr(0, slash + 1) + kBundleFile;
}

// Loads the driver and reads the device it publishes: first device, its first input stream
// and that stream's format, the buffer size.
int load_driver(Impl* impl) {
  const char* path = pw_properties_get(impl->props, "tiralo.plugin.path");
  const char* factory = pw_properties_get(impl->props, "tiralo.plugin.factory");
  std::string bundle = path ? path : default_bundle_path();
  impl->host.iface.PropertiesChanged = host_properties_changed;
  impl->host.iface.RequestDeviceConfigurationChange = host_request_change;
  impl->host.owner = impl;
  std::string error;
  impl->driver =
      LoadedDriver::load(bundle, factory ? factory : kDefaultFactory, &impl->host.iface, error);
  if (!impl->driver) {
    pw_log_error("tiralo-remote: %s", error.c_str());
    return -ENOENT;
  }
  const LoadedDriver& d = *impl->driver;
  std::vector<AudioObjectID> devices, streams;
  if (d.getIDs(kAudioObjectPlugInObject, kAudioPlugInPropertyDeviceList,
               kAudioObjectPropertyScopeGlobal, devices) != 0 ||
      devices.empty()) {
    pw_log_error("tiralo-remote: %s publishes no device", bundle.c_str());
    return -ENODEV;
  }
  impl->device = devices[0];
  if (d.getIDs(impl->device, kAudioDevicePropertyStreams, kAudioObjectPropertyScopeInput,
               streams) != 0 ||
      streams.empty()) {
    pw_log_error("tiralo-remote: the device has no input stream");
    return -ENODEV;
  }
  impl->inputStream = streams[0];
  AudioStreamBasicDescription f{};
  if (d.getFormat(impl->inputStream, f) != 0 || f.mFormatID != kAudioFormatLinearPCM ||
      (f.mFormatFlags & kAudioFormatFlagIsFloat) == 0 || f.mBitsPerChannel != 32 ||
      f.mChannelsPerFrame == 0 || f.mChannelsPerFrame > SPA_AUDIO_MAX_CHANNELS ||
      f.mBytesPerFrame != 4 * f.mChannelsPerFrame) {
    pw_log_error("tiralo-remote: the input stream is not interleaved 32-bit float");
    return -EINVAL;
  }
  impl->channels = f.mChannelsPerFrame;
  impl->rate = f.mSampleRate;
  uint32_t frames = 0;
  if (d.getU32(impl->device, kAudioDevicePropertyBufferFrameSize, kAudioObjectPropertyScopeGlobal,
               0, frames) == 0 &&
      frames != 0)
    impl->bufferFrames = frames;

  std::string uid, name;
  if (!pw_properties_get(impl->props, PW_KEY_NODE_NAME)) {
    if (d.getString(impl->device, kAudioDevicePropertyDeviceUID, kAudioObjectPropertyScopeGlobal, 0,
                    uid) != 0)
      return -EINVAL;
    pw_properties_set(impl->props, PW_KEY_NODE_NAME, uid.c_str());
  }
  if (!pw_properties_get(impl->props, PW_KEY_NODE_DESCRIPTION)) {
    if (d.getString(impl->device, kAudioObjectPropertyName, kAudioObjectPropertyScopeGlobal, 0,
                    name) != 0)
      return -EINVAL;
    pw_properties_set(impl->props, PW_KEY_NODE_DESCRIPTION, name.c_str());
  }

  AudioServerPlugInDriverRef ref = d.driver();
  AudioServerPlugInClientInfo info{impl->clientID, getpid(), 1, nullptr};
  if (OSStatus s = (*ref)->AddDeviceClient(ref, impl->device, &info)) {
    pw_log_error("tiralo-remote: AddDeviceClient failed with status %d", int(s));
    return -EIO;
  }
  impl->clientAdded = true;
  return 0;
}

int create_stream(Impl* impl) {
  const uint32_t rate = uint32_t(impl->rate);
  pw_properties* sp = pw_properties_new(
      PW_KEY_MEDIA_CLASS, "Audio/Source", PW_KEY_NODE_NAME,
      pw_properties_get(impl->props, PW_KEY_NODE_NAME), PW_KEY_NODE_DESCRIPTION,
      pw_properties_get(impl->props, PW_KEY_NODE_DESCRIPTION), PW_KEY_NODE_NICK,
      pw_properties_get(impl->props, PW_KEY_NODE_DESCRIPTION), PW_KEY_NODE_VIRTUAL, "true",
      PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Capture", nullptr);
  if (sp == nullptr) return -errno;
  pw_properties_setf(sp, PW_KEY_NODE_LATENCY, "%u/%u", impl->bufferFrames, rate);
  pw_properties_setf(sp, PW_KEY_NODE_RATE, "1/%u", rate);
  // The channel layout is known before any format is negotiated, so clients that list the
  // node at once already see its channels.
  pw_properties_setf(sp, PW_KEY_AUDIO_CHANNELS, "%u", impl->channels);
  pw_properties_setf(sp, PW_KEY_AUDIO_RATE, "%u", rate);
  pw_properties_set(sp, PW_KEY_AUDIO_FORMAT, "F32LE");
  std::string positions;
  for (uint32_t c = 0; c < impl->channels; ++c) {
    if (c) positions += ",";
    positions += impl->channels == 2 ? (c == 0 ? "FL" : "FR") : "AUX" + std::to_string(c);
  }
  pw_properties_set(sp, SPA_KEY_AUDIO_POSITION, positions.c_str());
  impl->stream = pw_stream_new(impl->core, "Tiralo Remote", sp);
  if (impl->stream == nullptr) return -errno;
  pw_stream_add_listener(impl->stream, &impl->streamListener, &kStreamEvents, impl);

  spa_audio_info_raw info{};
  info.format = SPA_AUDIO_FORMAT_F32;
  info.rate = rate;
  info.channels = impl->channels;
  if (impl->channels == 2) {
    info.position[0] = SPA_AUDIO_CHANNEL_FL;
    info.position[1] = SPA_AUDIO_CHANNEL_FR;
  } else {
    for (uint32_t c = 0; c < impl->channels; ++c) info.position[c] = SPA_AUDIO_CHANNEL_AUX0 + c;
  }
  uint8_t buffer[1024];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
  const spa_pod* params[1] = {spa_format_audio_raw_build(&b, SPA_PARAM_EnumFormat, &info)};
  return pw_stream_connect(impl->stream, PW_DIRECTION_OUTPUT, PW_ID_ANY,
                           pw_stream_flags(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                           PW_STREAM_FLAG_RT_PROCESS),
                           params, 1);
}

const spa_dict_item kModuleProps[] = {
    {PW_KEY_MODULE_DESCRIPTION, "The TiraloRemote virtual input device as an Audio/Source node"},
    {PW_KEY_MODULE_USAGE,
     "( tiralo.plugin.path=<the bundle, default: libTiraloRemote.so beside the module> ) "
     "( tiralo.plugin.factory=<factory, default: TiraloRemote_Create> ) "
     "( node.name=<default: the device UID> ) ( node.description=<default: the device name> )"},
};

// Everything the module builds; on failure the caller tears down what was built.
int module_setup(Impl* impl, const char* args) {
  impl->props = pw_properties_new_string(args ? args : "");
  if (impl->props == nullptr) return -errno;
  if (int res = load_driver(impl); res < 0) return res;

  impl->core = static_cast<pw_core*>(pw_context_get_object(impl->context, PW_TYPE_INTERFACE_Core));
  if (impl->core == nullptr) {
    impl->core = pw_context_connect(
        impl->context,
        pw_properties_new(PW_KEY_REMOTE_NAME, pw_properties_get(impl->props, PW_KEY_REMOTE_NAME),
                          nullptr),
        0);
    impl->doDisconnect = true;
  }
  if (impl->core == nullptr) {
    int res = -errno;
    pw_log_error("tiralo-remote: cannot connect: %m");
    return res;
  }
  pw_proxy_add_listener(reinterpret_cast<pw_proxy*>(impl->core), &impl->coreProxyListener,
                        &kCoreProxyEvents, impl);
  pw_core_add_listener(impl->core, &impl->coreListener, &kCoreEvents, impl);
  impl->coreHooked = true;
  return create_stream(impl);
}

}  // namespace

extern "C" SPA_EXPORT int pipewire__module_init(pw_impl_module* module, const char* args) {
  Impl* impl = new (std::nothrow) Impl();
  if (impl == nullptr) return -ENOMEM;
  impl->module = module;
  impl->context = pw_impl_module_get_context(module);
  if (int res = module_setup(impl, args); res < 0) {
    impl_destroy(impl);
    return res;
  }
  pw_impl_module_add_listener(module, &impl->moduleListener, &kModuleEvents, impl);
  const spa_dict moduleProps = SPA_DICT_INIT_ARRAY(kModuleProps);
  pw_impl_module_update_properties(module, &moduleProps);
  return 0;
}
