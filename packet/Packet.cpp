/*
 * Writes and parses the 32-byte little-endian headers of TLHW and TLAU packets, and reassembles
 * packets from a byte stream. The writers put each field at a fixed offset. The decoder picks the
 * field order and channel limit by magic, then checks version, header length and counts.
 * PacketReader gathers bytes through feed, and next extracts one whole packet at a time. After the
 * first bad header, next keeps returning false.
 */
#include "packet/Packet.h"

#include "common/Endian.h"

namespace tiralo {

void tiralo_packet_write_tlhw_header(uint8_t* out, uint32_t sampleRate, uint32_t channels,
                                     uint32_t frames) {
  // The payload size is computed in 32 bits. Each count is stored OR'd with kTlhwCountFlag, which
  // the decoder masks off.
  const uint32_t payload = frames * channels * 4u;
  put_le32(out + 0, kTlhwMagic);
  put_le16(out + 4, kPacketVersion);
  put_le16(out + 6, kPacketHeaderBytes);
  put_le32(out + 8, sampleRate);
  put_le32(out + 12, payload | kTlhwCountFlag);
  put_le32(out + 16, channels | kTlhwCountFlag);
  put_le32(out + 20, frames | kTlhwCountFlag);
  put_le32(out + 24, 0x80000000u);
  put_le32(out + 28, 0xFFFFFFFFu);
}

// TLAU stores the payload before the sample rate, the reverse of TLHW, and always writes
// kTlauChannels as the channel count.
void tiralo_packet_write_tlau_header(uint8_t* out, uint32_t sampleRate, uint32_t frames) {
  put_le32(out + 0, kTlauMagic);
  put_le16(out + 4, kPacketVersion);
  put_le16(out + 6, kPacketHeaderBytes);
  put_le32(out + 8, frames * kTlauChannels * 4u);
  put_le32(out + 12, sampleRate);
  put_le32(out + 16, kTlauChannels);
  put_le32(out + 20, frames);
  put_le32(out + 24, 0);
  put_le32(out + 28, 0);
}

// in must hold at least kPacketHeaderBytes bytes. Magic is tested first, so an unknown kind
// reports BadMagic before any other check.
PacketDecode tiralo_packet_decode_header(const uint8_t* in, PacketHeader* out) {
  PacketHeader h{};
  h.magic = get_le32(in);
  h.version = get_le16(in + 4);
  h.headerBytes = get_le16(in + 6);
  uint32_t maxChannels;
  if (h.magic == kTlhwMagic) {
    h.sampleRate = get_le32(in + 8);
    h.payloadBytes = get_le32(in + 12) & ~kTlhwCountFlag;
    h.channels = get_le32(in + 16) & ~kTlhwCountFlag;
    h.frames = get_le32(in + 20) & ~kTlhwCountFlag;
    maxChannels = kTlhwMaxChannels;
  } else if (h.magic == kTlauMagic) {
    h.payloadBytes = get_le32(in + 8);
    h.sampleRate = get_le32(in + 12);
    h.channels = get_le32(in + 16);
    h.frames = get_le32(in + 20);
    maxChannels = kTlauChannels;
  } else {
    return PacketDecode::BadMagic;
  }
  if (h.version != kPacketVersion) return PacketDecode::BadVersion;
  if (h.headerBytes != kPacketHeaderBytes) return PacketDecode::BadHeaderLength;
  // The payload must equal frames * channels * 4, computed in 64 bits; 2 channels and 256 frames
  // require 2048 bytes.
  if (h.channels < 1 || h.channels > maxChannels || h.frames < 1 || h.frames > kPacketMaxFrames ||
      uint64_t(h.payloadBytes) != uint64_t(h.frames) * h.channels * 4u)
    return PacketDecode::BadCounts;
  // out may be null to validate a header without keeping it.
  if (out) *out = h;
  return PacketDecode::Ok;
}

void PacketReader::feed(const uint8_t* data, size_t n) {
  // Drop consumed bytes before growing, so a long stream does not grow the buffer.
  if (offset_ > 0 && offset_ >= buffer_.size() / 2) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + long(offset_));
    offset_ = 0;
  }
  buffer_.insert(buffer_.end(), data, data + n);
}

bool PacketReader::next(Packet& out) {
  // A decode error is sticky: once set, no later feed lets next return a packet.
  if (error_ != PacketDecode::Ok) return false;
  if (pending_bytes() < kPacketHeaderBytes) return false;
  const uint8_t* p = buffer_.data() + offset_;
  PacketHeader h;
  PacketDecode d = tiralo_packet_decode_header(p, &h);
  if (d != PacketDecode::Ok) {
    error_ = d;
    return false;
  }
  // A partial payload consumes nothing, so calling again after more feed retries the same header.
  if (pending_bytes() < kPacketHeaderBytes + size_t(h.payloadBytes)) return false;
  out.header = h;
  out.samples.resize(size_t(h.frames) * h.channels);
  const uint8_t* s = p + kPacketHeaderBytes;
  // Each sample is read as a little-endian float32 from its 4-byte position.
  for (size_t i = 0; i < out.samples.size(); ++i) out.samples[i] = get_le_f32(s + 4 * i);
  offset_ += kPacketHeaderBytes + h.payloadBytes;
  return true;
}

}  // namespace tiralo
