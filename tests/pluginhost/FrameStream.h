// Test helpers for the plug-in host protocol: building frames and splitting a host's
// standard output back into frames.
#pragma once
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "pluginhost/Protocol.h"

namespace tiralo::testing {

// Lays the encoded header out first and copies the payload straight after it; with bytes at 0 only
// the header is written and payload is not read.
inline std::vector<uint8_t> frameBytes(uint32_t magic, uint32_t w1, uint32_t w2, uint32_t w3,
                                       const void* payload = nullptr, size_t bytes = 0) {
  std::vector<uint8_t> out(pluginhost::headerBytes + bytes);
  pluginhost::FrameHeader{magic, w1, w2, w3}.encode(out.data());
  if (bytes) std::memcpy(out.data() + pluginhost::headerBytes, payload, bytes);
  return out;
}

// Word 2 is the frame count, half the interleaved samples: four floats give word 2 of 2 and a
// 16-byte payload.
inline std::vector<uint8_t> pcmFrame(const std::vector<float>& interleaved, uint32_t word1 = 0,
                                     uint32_t word3 = 2) {
  return frameBytes(pluginhost::pcmMagic, word1, uint32_t(interleaved.size() / 2), word3,
                    interleaved.data(), interleaved.size() * sizeof(float));
}

// Word 2 carries the payload's byte length, which parseFrames reads back as the control payload
// size.
inline std::vector<uint8_t> controlFrame(const std::string& json) {
  return frameBytes(pluginhost::controlMagic, 0, uint32_t(json.size()), 0, json.data(),
                    json.size());
}

struct ParsedFrame {
  pluginhost::FrameHeader header;
  std::vector<uint8_t> payload;
  std::string text() const { return std::string(payload.begin(), payload.end()); }
  std::vector<float> samples() const {
    // Any trailing bytes short of a whole 4-byte float are dropped.
    std::vector<float> s(payload.size() / 4);
    if (!s.empty()) std::memcpy(s.data(), payload.data(), s.size() * 4);  // data() may be null
    return s;
  }
};

// Splits a stream into frames; ok is false when it holds something that is not a whole,
// well-formed frame (an interleaved or torn write).
inline std::vector<ParsedFrame> parseFrames(const std::vector<uint8_t>& bytes, bool* ok) {
  std::vector<ParsedFrame> frames;
  size_t at = 0;
  *ok = true;
  while (at < bytes.size()) {
    // Fewer bytes left than a header means a torn write; frames parsed so far are still returned.
    if (bytes.size() - at < pluginhost::headerBytes) {
      *ok = false;
      break;
    }
    ParsedFrame f;
    f.header = pluginhost::FrameHeader::decode(bytes.data() + at);
    size_t len = 0;
    // Control frames take word 2 as their byte length; PCM frames are accepted only with word 3 at
    // 2, at 8 bytes per frame, so word 2 of 4096 needs 32768 payload bytes.
    if (f.header.magic == pluginhost::controlMagic)
      len = f.header.word2;
    else if (f.header.magic == pluginhost::pcmMagic && f.header.word3 == 2)
      len = size_t(f.header.word2) * 8;
    else {
      *ok = false;
      break;
    }
    at += pluginhost::headerBytes;
    // A payload cut short sets ok false and the partial frame is not added.
    if (bytes.size() - at < len) {
      *ok = false;
      break;
    }
    f.payload.assign(bytes.begin() + at, bytes.begin() + at + len);
    at += len;
    frames.push_back(std::move(f));
  }
  return frames;
}

inline bool writeBytes(int fd, const std::vector<uint8_t>& bytes) {
  return pluginhost::writeAll(fd, bytes.data(), bytes.size());
}

}  // namespace tiralo::testing
