#include "mask/PersonMask.h"

#include <errno.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstring>

#include "common/StatusLine.h"
#include "mask/Refine.h"
#include "mask/Scale.h"

namespace tiralo::mask {

uint32_t u32(const uint8_t* data, size_t offset) {
  const uint8_t* p = data + offset;
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

namespace {
void put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}
}  // namespace

void permuteRgbaToBgra(const uint8_t* src, uint8_t* dst, size_t count) {
  // Whole pixels as words so the compiler vectorises the swap of bytes 0 and 2.
  for (size_t i = 0; i < count; ++i) {
    uint32_t v;
    std::memcpy(&v, src + i * 4, 4);
    v = (v & 0xFF00FF00u) | ((v >> 16) & 0xFFu) | ((v & 0xFFu) << 16);
    std::memcpy(dst + i * 4, &v, 4);
  }
}

PersonMaskHelper::PersonMaskHelper(vision::VisionService& vision, int input, int output,
                                   FILE* logStream)
    : vision_(vision), input_(input), output_(output), log_(logStream) {}

void PersonMaskHelper::log(const std::string& message) {
  status_line(log_, "[tiralo-person-mask] %s\n", message.c_str());
}

bool PersonMaskHelper::readExactly(uint8_t* dst, size_t count) {
  size_t have = 0;
  while (have < count) {
    ssize_t n = ::read(input_, dst + have, count - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    have += static_cast<size_t>(n);
  }
  return true;
}

bool PersonMaskHelper::writeAll(const uint8_t* data, size_t count) {
  size_t done = 0;
  while (done < count) {
    ssize_t n = ::write(output_, data + done, count - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool PersonMaskHelper::writeHeader(uint32_t frameNumber, uint32_t width, uint32_t height) {
  uint8_t h[16];
  put32(h, MAGIC);
  put32(h + 4, frameNumber);
  put32(h + 8, width);
  put32(h + 12, height);
  return writeAll(h, sizeof h);
}

bool PersonMaskHelper::writeMask(uint32_t frameNumber, uint32_t width, uint32_t height,
                                 const std::vector<uint8_t>& mask) {
  // Header and mask leave in one gathered write, without copying the mask.
  uint8_t h[16];
  put32(h, MAGIC);
  put32(h + 4, frameNumber);
  put32(h + 8, width);
  put32(h + 12, height);
  iovec parts[2] = {{h, sizeof h}, {const_cast<uint8_t*>(mask.data()), mask.size()}};
  int first = 0;
  while (first < 2) {
    ssize_t n = ::writev(output_, parts + first, 2 - first);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    size_t done = static_cast<size_t>(n);
    while (first < 2 && done >= parts[first].iov_len) {
      done -= parts[first].iov_len;
      ++first;
    }
    if (first < 2) {
      parts[first].iov_base = static_cast<uint8_t*>(parts[first].iov_base) + done;
      parts[first].iov_len -= done;
    }
  }
  return true;
}

int PersonMaskHelper::start() {
  if (!vision_.platformSupported()) {
    log("needs macOS 14 or later");
    return 3;
  }
  return run();
}

int PersonMaskHelper::run() {
  for (;;) {
    uint8_t header[16];
    if (!readExactly(header, sizeof header)) return 0;
    if (u32(header, 0) != MAGIC) {
      log("bad frame header");
      return 2;
    }
    const uint32_t frameNumber = u32(header, 4);
    const uint32_t width = u32(header, 8);
    const uint32_t height = u32(header, 12);
    if (width < 2 || height < 2 || width > MAX_WIDTH || height > MAX_HEIGHT) {
      log("bad frame size " + std::to_string(width) + "x" + std::to_string(height));
      return 2;
    }
    // The pixels land in the conversion buffer and are swapped to BGRA in place: one pass
    // over the frame fewer than a separate read buffer.
    const size_t pixelBytes = static_cast<size_t>(width) * height * 4;
    if (conversion_.size() != pixelBytes) conversion_.assign(pixelBytes, 0);
    if (!readExactly(conversion_.data(), pixelBytes)) return 0;
    permuteRgbaToBgra(conversion_.data(), conversion_.data(), pixelBytes / 4);
    const vision::FrameView frame{conversion_.data(), width, height,
                                  static_cast<size_t>(width) * 4};

    vision::Plane8 personPlane;
    std::string error;
    switch (vision_.segmentPerson(frame, personPlane, error)) {
      case vision::PersonResult::ok:
        break;
      case vision::PersonResult::failed: {
        char line[512];
        copy_single_line(line, sizeof line, error.c_str());
        log(std::string("vision failed: ") + line);
        if (!writeHeader(frameNumber, 0, 0)) return 0;
        continue;
      }
      case vision::PersonResult::noMask:
        if (!writeHeader(frameNumber, 0, 0)) return 0;
        continue;
    }
    if (!personPlane.data || personPlane.width == 0 || personPlane.height == 0) {
      if (!writeHeader(frameNumber, 0, 0)) return 0;
      continue;
    }
    std::vector<uint8_t> person = scaledPlanar8(personPlane, width, height);

    std::vector<uint8_t> subject;
    bool haveSubject = false;
    vision::PlaneF subjectPlane;
    if (vision_.segmentForeground(frame, subjectPlane) && subjectPlane.data &&
        subjectPlane.width > 0 && subjectPlane.height > 0) {
      subject = scaledFloatToBytes(subjectPlane, width, height);
      haveSubject = true;
    }
    const std::vector<uint8_t> finalMask =
        combine(person, haveSubject ? &subject : nullptr, width, height);
    if (!writeMask(frameNumber, width, height, finalMask)) return 0;
  }
}

}  // namespace tiralo::mask
