// Audio packets: a 32-byte header and interleaved little-endian float32 PCM.
// "TLAU" carries application audio with plain counts; "TLHW" carries hardware input
// with bit 31 set on each count and a fixed trailer.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tiralo {

constexpr uint32_t kTlauMagic = 0x544C4155;  // "TLAU"
constexpr uint32_t kTlhwMagic = 0x544C4857;  // "TLHW"
constexpr uint16_t kPacketVersion = 1;
constexpr uint16_t kPacketHeaderBytes = 32;
constexpr uint32_t kTlhwCountFlag = 0x80000000u;
constexpr uint32_t kTlhwMaxChannels = 32;
constexpr uint32_t kPacketMaxFrames = 8192;
constexpr uint32_t kTlauChannels = 2;

struct PacketHeader {
  uint32_t magic;
  uint16_t version;
  uint16_t headerBytes;
  uint32_t sampleRate;
  uint32_t payloadBytes;
  uint32_t channels;
  uint32_t frames;
};

// Real-time safe: plain stores into out[0..31].
void tiralo_packet_write_tlhw_header(uint8_t* out, uint32_t sampleRate, uint32_t channels,
                                     uint32_t frames);
void tiralo_packet_write_tlau_header(uint8_t* out, uint32_t sampleRate, uint32_t frames);

enum class PacketDecode { Ok, BadMagic, BadVersion, BadHeaderLength, BadCounts };

// Decodes either layout, keyed by the magic; TLHW counts are taken from bits 0..30.
// Checks that the counts agree (payload = frames * channels * 4) and are within limits.
PacketDecode tiralo_packet_decode_header(const uint8_t* in, PacketHeader* out);

// Incremental reader for a byte stream of back-to-back packets of either kind.
class PacketReader {
 public:
  struct Packet {
    PacketHeader header;
    std::vector<float> samples;  // frames * channels, interleaved
  };

  void feed(const uint8_t* data, size_t n);
  // Next complete packet; false when more bytes are needed or the stream is corrupt.
  bool next(Packet& out);
  bool corrupt() const { return error_ != PacketDecode::Ok; }
  PacketDecode error() const { return error_; }
  size_t pending_bytes() const { return buffer_.size() - offset_; }

 private:
  std::vector<uint8_t> buffer_;
  size_t offset_ = 0;
  PacketDecode error_ = PacketDecode::Ok;
};

}  // namespace tiralo
