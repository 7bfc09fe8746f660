// tiralo-person-mask: TPM1 frames (RGBA) in on one descriptor, one TPM1 reply (an 8-bit mask,
// or an empty reply) per complete frame out on another; log lines on a stream.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/vision/Vision.h"

namespace tiralo::mask {

constexpr uint32_t MAGIC = 0x314D5054;  // "TPM1"
constexpr uint32_t MAX_WIDTH = 1920;
constexpr uint32_t MAX_HEIGHT = 1080;

class PersonMaskHelper {
 public:
  PersonMaskHelper(vision::VisionService& vision, int input, int output, FILE* logStream);

  // Platform check, then the frame loop; returns the exit status.
  int start();
  // The frame loop: returns 0 at end of input or closed output, 2 on a malformed frame.
  int run();

 private:
  void log(const std::string& message);
  bool readExactly(uint8_t* dst, size_t count);
  bool writeAll(const uint8_t* data, size_t count);
  bool writeHeader(uint32_t frameNumber, uint32_t width, uint32_t height);
  bool writeMask(uint32_t frameNumber, uint32_t width, uint32_t height,
                 const std::vector<uint8_t>& mask);

  vision::VisionService& vision_;
  int input_;
  int output_;
  FILE* log_;
  std::vector<uint8_t> conversion_;  // the frame, read as RGBA, swapped to BGRA in place; kept
                                     // while the size stays
};

// Little-endian unsigned 32-bit value at offset of data.
uint32_t u32(const uint8_t* data, size_t offset);

// RGBA -> BGRA of count pixels (destination channel i takes source channel [2, 1, 0, 3][i]).
void permuteRgbaToBgra(const uint8_t* src, uint8_t* dst, size_t count);

}  // namespace tiralo::mask
