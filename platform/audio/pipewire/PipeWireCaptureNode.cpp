/*
 * Builds the pw_filter behind one process tap and hands every processing cycle to its TapIO.
 * create sets the node properties, makes the filter, hooks onProcess, adds one DSP input port per
 * channel position and connects the filter. On any failure it returns null, and the partly built
 * node is torn down by the destructor on the way out. onProcess runs on the data thread: it
 * collects each port's buffer into in_, which create sized beforehand, then passes the buffers,
 * the frame count and the rate to TapIO::cycle.
 */
#include "platform/audio/pipewire/PipeWireCaptureNode.h"

#include <algorithm>

namespace tiralo::audio::pw {

// Channel numbers are zero-based but port names are one-based, so channel 0 is "tap_1" and channel
// 2 is "tap_3".
std::string CaptureNode::portName(uint32_t c) { return "tap_" + std::to_string(c + 1); }

std::unique_ptr<CaptureNode> CaptureNode::create(pw_core* core, const std::string& name,
                                                 const std::string& description,
                                                 const std::vector<std::string>& positions,
                                                 bool interleaved, std::string& error) {
  std::unique_ptr<CaptureNode> node(new CaptureNode(uint32_t(positions.size()), interleaved));
  node->name_ = name;
  // in_ is sized here, off the data thread, so onProcess only overwrites its entries and never
  // allocates.
  node->in_.assign(positions.size(), nullptr);
  pw_properties* props = pw_properties_new(
      PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_MEDIA_ROLE, "Production",
      PW_KEY_NODE_NAME, name.c_str(), PW_KEY_NODE_DESCRIPTION, description.c_str(),
      // The backend links this node itself; the session manager must not.
      PW_KEY_NODE_AUTOCONNECT, "false",
      // Runs with a driver even when no stream is linked (the tap then hears silence).
      PW_KEY_NODE_ALWAYS_PROCESS, "true", PW_KEY_NODE_WANT_DRIVER, "true", nullptr);
  node->filter_ = pw_filter_new(core, name.c_str(), props);
  if (!node->filter_) {
    error = "cannot create the capture node";
    return nullptr;
  }
  // The table is static because the hooked listener keeps a pointer to it for as long as the
  // filter lives.
  static const pw_filter_events events = [] {
    pw_filter_events e{};
    e.version = PW_VERSION_FILTER_EVENTS;
    e.process = onProcess;
    return e;
  }();
  // node.get() becomes onProcess's data; the node's heap address stays fixed after the unique_ptr
  // is returned.
  pw_filter_add_listener(node->filter_, &node->listener_, &events, node.get());
  for (uint32_t c = 0; c < positions.size(); ++c) {
    const std::string port = portName(c);
    void* p = pw_filter_add_port(
        node->filter_, PW_DIRECTION_INPUT, PW_FILTER_PORT_FLAG_MAP_BUFFERS, 0,
        pw_properties_new(PW_KEY_FORMAT_DSP, "32 bit float mono audio", PW_KEY_PORT_NAME,
                          port.c_str(), PW_KEY_AUDIO_CHANNEL, positions[c].c_str(), nullptr),
        nullptr, 0);
    if (!p) {
      error = "cannot add the capture node's ports";
      return nullptr;
    }
    node->ports_.push_back(p);
  }
  if (pw_filter_connect(node->filter_, PW_FILTER_FLAG_RT_PROCESS, nullptr, 0) < 0) {
    error = "cannot connect the capture node";
    return nullptr;
  }
  return node;
}

CaptureNode::~CaptureNode() {
  if (!filter_) return;
  spa_hook_remove(&listener_);
  pw_filter_destroy(filter_);
}

void CaptureNode::onProcess(void* data, spa_io_position* position) {
  auto* self = static_cast<CaptureNode*>(data);
  if (!position) return;
  // When the cycle is longer than kTapMaxFrames, only the first kTapMaxFrames frames are fetched
  // and handed on.
  const uint32_t frames = uint32_t(std::min<uint64_t>(position->clock.duration, kTapMaxFrames));
  // The clock rate is a fraction of the form 1/rate, so a 48 kHz graph gives 1/48000 and the
  // denominator is 48000.
  const uint32_t rate = position->clock.rate.denom;
  for (size_t c = 0; c < self->ports_.size(); ++c)
    self->in_[c] = static_cast<const float*>(pw_filter_get_dsp_buffer(self->ports_[c], frames));
  self->io_.cycle(self->in_.data(), frames, rate);
}

}  // namespace tiralo::audio::pw
