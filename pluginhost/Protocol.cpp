/*
 * Header words are stored little-endian byte by byte, whatever the host's byte order. readAll and
 * writeAll loop over partial transfers. note, fail and endRun report and leave through _exit.
 * FrameOutput serialises events strictly, then writes header and payload together under one mutex
 * with writev.
 */
#include "pluginhost/Protocol.h"

#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <nlohmann/json.hpp>

namespace tiralo::pluginhost {
namespace {

// Example: bytes 01 02 03 04 load as 0x04030201.
uint32_t load32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void store32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}

}  // namespace

FrameHeader FrameHeader::decode(const uint8_t bytes[headerBytes]) {
  return {load32(bytes), load32(bytes + 4), load32(bytes + 8), load32(bytes + 12)};
}

void FrameHeader::encode(uint8_t bytes[headerBytes]) const {
  store32(bytes, magic);
  store32(bytes + 4, word1);
  store32(bytes + 8, word2);
  store32(bytes + 12, word3);
}

bool readAll(int fd, void* buffer, size_t n) {
  auto* p = static_cast<uint8_t*>(buffer);
  while (n > 0) {
    // A return of 0 (end of input) falls to the final branch and gives false.
    const ssize_t r = ::read(fd, p, n);
    if (r > 0) {
      p += r;
      n -= size_t(r);
    } else if (r < 0 && errno == EINTR) {
      continue;
    } else {
      return false;
    }
  }
  return true;
}

bool writeAll(int fd, const void* buffer, size_t n) {
  auto* p = static_cast<const uint8_t*>(buffer);
  while (n > 0) {
    const ssize_t r = ::write(fd, p, n);
    if (r > 0) {
      p += r;
      n -= size_t(r);
    } else if (r < 0 && errno == EINTR) {
      continue;
    } else {
      return false;
    }
  }
  return true;
}

void note(const std::string& line) {
  std::fputs(line.c_str(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

void fail(int code, const std::string& message) {
  note("ERROR " + message);
  // _exit skips atexit handlers and static destructors; note has already flushed standard error.
  _exit(code);
}

void endRun() { _exit(kExitNormal); }

bool serialize(const nlohmann::json& object, std::string& out) {
  try {
    // Indent -1 gives compact text; the strict handler throws on invalid UTF-8, which becomes
    // false so no frame is written.
    out = object.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

void FrameOutput::writePcm(const uint8_t header[headerBytes], const void* samples, size_t bytes) {
  writeLocked(header, headerBytes, samples, bytes);
}

bool FrameOutput::sendEvent(const nlohmann::json& event) {
  std::string text;
  if (!serialize(event, text)) return false;
  uint8_t header[headerBytes];
  // word2 carries the payload length; word1 and word3 stay zero.
  FrameHeader{controlMagic, 0, uint32_t(text.size()), 0}.encode(header);
  writeLocked(header, headerBytes, text.data(), text.size());
  return true;
}

// Header and payload leave in one call when the pipe takes them, so the reader wakes once.
void FrameOutput::writeLocked(const void* a, size_t an, const void* b, size_t bn) {
  // Held across every partial write, so no other thread's frame can land between a header and its
  // payload.
  std::lock_guard<std::mutex> hold(lock_);
  iovec parts[2] = {{const_cast<void*>(a), an}, {const_cast<void*>(b), bn}};
  int first = 0;
  while (first < 2) {
    const ssize_t n = ::writev(fd_, parts + first, 2 - first);
    if (n < 0 && errno == EINTR) continue;
    // A zero return or any error other than EINTR ends the process with status 0.
    if (n <= 0) endRun();
    size_t done = n > 0 ? size_t(n) : 0;
    // Example: 16 header bytes plus 100 payload bytes, writev returns 50: the header is done, 34
    // remain counted against the payload, which is then advanced by 34 to 66 bytes. An empty
    // payload is skipped here at once.
    while (first < 2 && done >= parts[first].iov_len) {
      done -= parts[first].iov_len;
      ++first;
    }
    if (first < 2) {
      parts[first].iov_base = static_cast<uint8_t*>(parts[first].iov_base) + done;
      parts[first].iov_len -= done;
    }
  }
}

}  // namespace tiralo::pluginhost
