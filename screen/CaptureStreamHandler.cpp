/*
 * Turns capture samples into a framed byte stream on one file descriptor. handle filters each
 * sample by type, validity, pace and image, takes a non-blocking lock so that only one frame is
 * written at a time, and builds the 32-byte header with encodeFrameHeader. It then hands the
 * header and both planes to writeAll, which resumes partial gathered writes where they stopped.
 * The clock, the exit and writev are injected, and lastEmittedTime_ is the pacing state shared
 * between samples.
 */
#include "screen/CaptureStreamHandler.h"

#include <cerrno>
#include <cmath>
#include <cstdio>

#include "common/StatusLine.h"

namespace tiralo::screen {

// Each word is written least significant byte first at offset 4*i, so the bytes do not depend on
// the host's byte order.
void encodeFrameHeader(const FrameHeader& h, uint8_t out[kFrameHeaderSize]) {
  const uint32_t words[8] = {h.magic,        h.width,         h.height,      h.lumaStride,
                             h.chromaStride, h.payloadLength, h.timestampMs, h.lumaLength};
  for (int i = 0; i < 8; ++i)
    for (int b = 0; b < 4; ++b) out[i * 4 + b] = static_cast<uint8_t>(words[i] >> (8 * b));
}

// minInterval_ is the frame period in seconds, for example 1/30 = 0.0333 s at 30 fps;
// parseCommandLine keeps fps at 1 or above, so the division stays finite.
CaptureStreamHandler::CaptureStreamHandler(int64_t fps, ClockFn clock, ExitFn exitProcess, int fd,
                                           WritevFn writevFn)
    : targetFps_(fps),
      minInterval_(1.0 / static_cast<double>(fps)),
      clock_(std::move(clock)),
      exit_(std::move(exitProcess)),
      fd_(fd),
      writev_(writevFn) {}

void CaptureStreamHandler::onSample(const screencap::ScreenSample& sample) { handle(sample); }

// Exit status 1 marks a failed stream, unlike the 0 that writeAll uses when the reader is gone.
void CaptureStreamHandler::onStreamStopped(const std::string& description) {
  char text[1024];
  copy_single_line(text, sizeof text, description.c_str());
  status_line(stderr, "ScreenCaptureKit stream stopped with error: %s\n", text);
  exit_(1);
}

SampleOutcome CaptureStreamHandler::handle(const screencap::ScreenSample& sample) {
  if (sample.type != screencap::SampleType::screen) return SampleOutcome::notScreen;
  if (!sample.valid) return SampleOutcome::invalid;
  const double now = clock_();
  // At 30 fps the threshold is 0.85 × 0.0333 ≈ 0.0283 s, so a sample 0.02 s after the last emitted
  // one is dropped.
  if (minInterval_ * 0.85 > now - lastEmittedTime_.load(std::memory_order_relaxed))
    return SampleOutcome::tooEarly;
  if (!sample.hasImage) return SampleOutcome::noImage;
  // A sample that finds a frame being written is dropped, never queued behind it.
  if (writeLock_.test_and_set(std::memory_order_acquire)) return SampleOutcome::writeBusy;
  // Every return after the lock is taken must clear it; otherwise every later sample would report
  // writeBusy.
  if (sample.planeCount != 2 || !sample.planeBase[0] || !sample.planeBase[1]) {
    writeLock_.clear(std::memory_order_release);
    return SampleOutcome::badPlanes;
  }
  // Lengths are rows times stride, so row padding is sent too; lumaLength lets the reader split
  // the payload.
  const size_t lumaLength = sample.planeHeight[0] * sample.bytesPerRow[0];
  const size_t chromaLength = sample.planeHeight[1] * sample.bytesPerRow[1];
  FrameHeader h;
  h.width = static_cast<uint32_t>(sample.width);
  h.height = static_cast<uint32_t>(sample.height);
  h.lumaStride = static_cast<uint32_t>(sample.bytesPerRow[0]);
  h.chromaStride = static_cast<uint32_t>(sample.bytesPerRow[1]);
  h.payloadLength = static_cast<uint32_t>(lumaLength + chromaLength);
  // Seconds become milliseconds, truncated to 32 bits, so the value wraps after about 49.7 days of
  // clock time.
  h.timestampMs = static_cast<uint32_t>(static_cast<uint64_t>(now * 1000.0));
  h.lumaLength = static_cast<uint32_t>(lumaLength);
  uint8_t header[kFrameHeaderSize];
  encodeFrameHeader(h, header);
  iovec iov[3] = {{header, kFrameHeaderSize},
                  {const_cast<uint8_t*>(sample.planeBase[0]), lumaLength},
                  {const_cast<uint8_t*>(sample.planeBase[1]), chromaLength}};
  const bool complete = writeAll(iov, 3);
  // An abandoned frame counts too: the pace stays the same.
  lastEmittedTime_.store(now, std::memory_order_relaxed);
  writeLock_.clear(std::memory_order_release);
  return complete ? SampleOutcome::written : SampleOutcome::abandoned;
}

// Returns true only once every byte has gone out; false leaves the frame cut short.
bool CaptureStreamHandler::writeAll(iovec* iov, int count) {
  int first = 0;
  while (first < count) {
    // Empty entries are skipped, so a writev that returns 0 means no progress rather than an empty
    // buffer.
    if (iov[first].iov_len == 0) {
      ++first;
      continue;
    }
    const ssize_t n = writev_(fd_, iov + first, count - first);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EPIPE || errno == EBADF) {
        exit_(0);  // the reader is gone: an orderly end
        return false;
      }
      return false;
    }
    // No bytes written while data remains ends the frame instead of spinning.
    if (n == 0) return false;
    size_t done = static_cast<size_t>(n);
    // Example: with a 32-byte header and n = 50, the header is consumed, done = 18, and the luma
    // entry starts 18 bytes further on, shortened by 18.
    while (first < count && done >= iov[first].iov_len) {
      done -= iov[first].iov_len;
      ++first;
    }
    if (first < count) {
      iov[first].iov_base = static_cast<uint8_t*>(iov[first].iov_base) + done;
      iov[first].iov_len -= done;
    }
  }
  return true;
}

}  // namespace tiralo::screen
