// The PipeWire input unit: a capture stream on one source node, in the manner of a HAL output
// unit used for input. The stream delivers interleaved F32 at the client format; its process
// callback (PipeWire's data thread, RT_PROCESS) calls the input callback once per graph
// cycle, and render() copies that cycle's buffer. Nothing on the data thread allocates, locks
// or blocks. A unit must be destroyed before its system.
#pragma once
#include <memory>

#include "platform/audio/AudioObjects.h"

namespace tiralo::audio::pw {

class PipeWireAudioSystem;

std::unique_ptr<InputUnit> make_input_unit(PipeWireAudioSystem& sys);

}  // namespace tiralo::audio::pw
