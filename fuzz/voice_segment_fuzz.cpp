// The voice segment as a reader sees it: any bytes in the mapping and any heartbeat. The
// input is the segment's bytes (zero-padded), then the reader's clock and read sizes come
// from its last bytes. The reader must fill exactly what it was asked for with finite samples.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "voice/VoiceSegment.h"

using namespace tiralo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The reader's side: clock and request sizes from a 16-byte trailer, when there is one.
  uint64_t now = 1000;
  uint16_t sizes[4] = {512, 128, 1, 4096};
  if (size >= 16 + 1) {
    std::memcpy(&now, data + size - 16, 8);
    std::memcpy(sizes, data + size - 8, 8);
    size -= 16;
  }
  static TiraloSegment* segment = new (std::align_val_t(64)) TiraloSegment;
  std::memset(segment, 0, sizeof *segment);
  std::memcpy(segment, data, size < sizeof *segment ? size : sizeof *segment);

  TiraloConsumer consumer;
  TiraloConsumer_Init(&consumer);
  static float output[2 * 8192 + 2];
  for (int round = 0; round < 3; ++round) {
    for (uint16_t frames : sizes) {
      const uint32_t asked = frames % 8193;  // an audio server asks for at most a few thousand
      output[2 * asked] = 12345.0f;          // a guard just past the request
      const uint32_t got = TiraloConsumer_ReadFrames(&consumer, segment, output, asked, now);
      if (got != asked) __builtin_trap();
      for (uint32_t i = 0; i < 2 * asked; ++i) {
        if (!std::isfinite(output[i])) __builtin_trap();
      }
      if (output[2 * asked] != 12345.0f) __builtin_trap();
      TiraloConsumer_IsVoiceActive(&consumer, segment, now);
      now += asked / 48 + 1;
    }
  }
  TiraloSegment_ValidateGeometry(segment);
  return 0;
}
