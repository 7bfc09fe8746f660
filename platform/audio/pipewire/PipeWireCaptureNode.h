// The capture node of one PipeWire process tap: a pw_filter with one DSP float32 input port
// per tap channel, not autoconnected (no media class, so WirePlumber leaves it alone) and
// always processing, so it runs on a driver's cycle even while nothing is linked to it and
// then hears silence. Its process callback runs on PipeWire's data thread and hands each
// cycle to the tap's IO procedures (TapIO).
#pragma once
#include <pipewire/filter.h>
#include <pipewire/pipewire.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/audio/pipewire/PipeWireTapIO.h"

namespace tiralo::audio::pw {

class CaptureNode {
 public:
  // Thread loop locked by the caller. positions: audio.channel of each port.
  static std::unique_ptr<CaptureNode> create(pw_core* core, const std::string& name,
                                             const std::string& description,
                                             const std::vector<std::string>& positions,
                                             bool interleaved, std::string& error);
  ~CaptureNode();  // thread loop locked by the caller
  CaptureNode(const CaptureNode&) = delete;
  CaptureNode& operator=(const CaptureNode&) = delete;

  TapIO& io() { return io_; }
  const std::string& name() const { return name_; }
  // Port name of channel c, as the registry shows it (port.name).
  static std::string portName(uint32_t c);

 private:
  CaptureNode(uint32_t channels, bool interleaved) : io_(channels, interleaved) {}
  static void onProcess(void* data, spa_io_position* position);

  TapIO io_;
  std::string name_;
  pw_filter* filter_ = nullptr;
  spa_hook listener_{};
  std::vector<void*> ports_;
  std::vector<const float*> in_;  // data thread only
};

}  // namespace tiralo::audio::pw
