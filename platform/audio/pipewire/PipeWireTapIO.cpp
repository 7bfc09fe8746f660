/*
 * Hands each graph cycle's capture to the IO procedures registered on one tap, which are held in a
 * fixed array of slots. add() fills a free slot and start() sets its running flag. cycle() runs on
 * the data thread: it builds an AudioBufferList and calls every running procedure with it. The
 * list is either one interleaved scratch buffer or one buffer per channel that points straight at
 * the input. stop() clears the flag, then waits until inCycle_ drops to zero, so a cycle that saw
 * the old flag can finish first.
 */
#include "platform/audio/pipewire/PipeWireTapIO.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace tiralo::audio::pw {

// All scratch space is sized here for kTapMaxFrames so that cycle() never allocates; for example,
// 2 interleaved channels reserve 16384 floats. zeros_ stands in for any null input channel.
TapIO::TapIO(uint32_t channels, bool interleaved)
    : channels_(std::max<uint32_t>(channels, 1)), interleaved_(interleaved) {
  zeros_.assign(kTapMaxFrames, 0.0f);
  if (interleaved_) interleave_.assign(size_t(kTapMaxFrames) * channels_, 0.0f);
  buffers_.resize(interleaved_ ? 1 : channels_);
}

TapIO::Slot* TapIO::find(IOProcID id) {
  // Id 0 marks a free slot, so it never matches.
  if (id == 0) return nullptr;
  for (Slot& s : slots_)
    if (s.id.load(std::memory_order_relaxed) == id) return &s;
  return nullptr;
}

const TapIO::Slot* TapIO::find(IOProcID id) const { return const_cast<TapIO*>(this)->find(id); }

bool TapIO::add(IOProcID id, ObjectID device, IOProc proc, void* clientData) {
  // Rejects a duplicate id; falling out of the loop means every slot is taken.
  if (id == 0 || !proc || find(id)) return false;
  for (Slot& s : slots_) {
    if (s.id.load(std::memory_order_relaxed) != 0) continue;
    s.device = device;
    s.proc = proc;
    s.clientData = clientData;
    // The id goes in last, after the other fields are set; the data thread reads those fields only
    // once start() sets running.
    s.id.store(id, std::memory_order_relaxed);
    return true;
  }
  return false;
}

bool TapIO::has(IOProcID id) const { return find(id) != nullptr; }

bool TapIO::start(IOProcID id) {
  Slot* s = find(id);
  if (!s) return false;
  // Publishes device, proc and clientData to the data thread.
  s->running.store(true, std::memory_order_seq_cst);
  return true;
}

bool TapIO::stop(IOProcID id) {
  Slot* s = find(id);
  if (!s) return false;
  // A procedure that was not running needs no wait.
  if (!s->running.exchange(false, std::memory_order_seq_cst)) return true;
  // A cycle that saw the flag set before it was cleared may still be calling the procedure.
  while (inCycle_.load(std::memory_order_seq_cst) != 0)
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  return true;
}

bool TapIO::remove(IOProcID id) {
  Slot* s = find(id);
  if (!s) return false;
  // Stopping first means the data thread can no longer call proc when it is cleared.
  stop(id);
  s->proc = nullptr;
  s->clientData = nullptr;
  s->id.store(0, std::memory_order_relaxed);
  return true;
}

size_t TapIO::running() const {
  size_t n = 0;
  for (const Slot& s : slots_) n += s.running.load(std::memory_order_relaxed) ? 1 : 0;
  return n;
}

void TapIO::cycle(const float* const* in, uint32_t frames, uint32_t rate) {
  // A rate of 0 keeps the last known rate.
  if (rate != 0) rate_.store(rate, std::memory_order_relaxed);
  cycles_.fetch_add(1, std::memory_order_relaxed);
  // For example, 10000 frames are cut to 8192; a zero-frame cycle is still counted but calls
  // nothing.
  frames = std::min(frames, kTapMaxFrames);
  if (frames == 0) return;
  // This is raised before the running flags are read, so stop() cannot miss a cycle that is about
  // to call a procedure.
  inCycle_.fetch_add(1, std::memory_order_seq_cst);
  bool any = false;
  for (Slot& s : slots_) any = any || s.running.load(std::memory_order_seq_cst);
  if (any) {
    if (interleaved_) {
      float* out = interleave_.data();
      for (uint32_t c = 0; c < channels_; ++c) {
        const float* src = in[c] ? in[c] : zeros_.data();
        // Channel c of frame f lands at f*channels+c; with 2 channels, frame 3 channel 1 goes to
        // index 7.
        for (uint32_t f = 0; f < frames; ++f) out[size_t(f) * channels_ + c] = src[f];
      }
      buffers_[0] = {channels_, uint32_t(frames * channels_ * sizeof(float)), out};
    } else {
      for (uint32_t c = 0; c < channels_; ++c)
        buffers_[c] = {1, uint32_t(frames * sizeof(float)),
                       const_cast<float*>(in[c] ? in[c] : zeros_.data())};
    }
    const AudioBufferList list{uint32_t(buffers_.size()), buffers_.data()};
    for (Slot& s : slots_) {
      if (!s.running.load(std::memory_order_seq_cst)) continue;
      s.proc(s.device, &list, s.clientData);
      // A callee may have changed the list's buffers; the next procedure gets them anew.
      if (!interleaved_)
        for (uint32_t c = 0; c < channels_; ++c)
          buffers_[c] = {1, uint32_t(frames * sizeof(float)),
                         const_cast<float*>(in[c] ? in[c] : zeros_.data())};
      else
        buffers_[0] = {channels_, uint32_t(frames * channels_ * sizeof(float)), interleave_.data()};
    }
  }
  inCycle_.fetch_sub(1, std::memory_order_seq_cst);
}

}  // namespace tiralo::audio::pw
