/*
 * Checks the packet header writers byte for byte, decodes both header layouts back, feeds
 * malformed headers to the decoder, and runs PacketReader over a byte stream. The writers fill a
 * 32-byte buffer, tiralo_packet_decode_header reads it back into PacketHeader or returns a
 * PacketDecode error, and PacketReader reassembles whole packets from fed bytes.
 */
#include "packet/Packet.h"

#include <gtest/gtest.h>

#include <cstring>

#include "common/Endian.h"

using namespace tiralo;

namespace {
// Each int literal is narrowed to uint8_t, so the tables can be written as plain hex values.
std::vector<uint8_t> bytes(std::initializer_list<int> b) { return {b.begin(), b.end()}; }
}  // namespace

// Catches a wrong field order, endianness or missing bit-31 flag in the hardware header.
TEST(PacketHeader, TlhwStereo480At48kMatchesWireBytes) {
  uint8_t h[32];
  tiralo_packet_write_tlhw_header(h, 48000, 2, 480);
  auto want = bytes({0x57, 0x48, 0x4C, 0x54, 0x01, 0x00, 0x20, 0x00, 0x80, 0xBB, 0x00,
                     0x00, 0x00, 0x0F, 0x00, 0x80, 0x02, 0x00, 0x00, 0x80, 0xE0, 0x01,
                     0x00, 0x80, 0x00, 0x00, 0x00, 0x80, 0xFF, 0xFF, 0xFF, 0xFF});
  EXPECT_EQ(std::vector<uint8_t>(h, h + 32), want);
  int64_t trailer;
  // memcpy reads the last eight header bytes in host byte order.
  std::memcpy(&trailer, h + 24, 8);
  EXPECT_EQ(trailer, INT64_C(-2147483648));
}

// Catches the application layout borrowing the hardware order or flags.
TEST(PacketHeader, TlauStereo480At48kMatchesWireBytes) {
  uint8_t h[32];
  tiralo_packet_write_tlau_header(h, 48000, 480);
  auto want = bytes({0x55, 0x41, 0x4C, 0x54, 0x01, 0x00, 0x20, 0x00, 0x00, 0x0F, 0x00,
                     0x00, 0x80, 0xBB, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0xE0, 0x01,
                     0x00, 0x00, 0, 0, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(std::vector<uint8_t>(h, h + 32), want);
}

// Catches a decoder that keeps bit 31 or reads the wrong word for a layout.
TEST(PacketHeader, DecodeRoundTripsBothLayouts) {
  struct Case {
    bool hw;
    uint32_t rate, channels, frames;
  } cases[] = {{true, 48000, 2, 480}, {true, 192000, 32, 8192}, {true, 8000, 1, 1},
               {false, 44100, 2, 512}, {false, 48000, 2, 8192}};
  for (const Case& c : cases) {
    uint8_t h[32];
    if (c.hw)
      tiralo_packet_write_tlhw_header(h, c.rate, c.channels, c.frames);
    else
      tiralo_packet_write_tlau_header(h, c.rate, c.frames);
    PacketHeader d;
    ASSERT_EQ(tiralo_packet_decode_header(h, &d), PacketDecode::Ok);
    EXPECT_EQ(d.magic, c.hw ? kTlhwMagic : kTlauMagic);
    EXPECT_EQ(d.sampleRate, c.rate);
    EXPECT_EQ(d.channels, c.channels);
    EXPECT_EQ(d.frames, c.frames);
    // Payload size is frames times channels times four bytes, e.g. 480 × 2 × 4 = 3840 for the
    // first case.
    EXPECT_EQ(d.payloadBytes, c.frames * c.channels * 4);
  }
}

// Catches a reader that accepts garbage or counts that disagree, instead of stopping.
TEST(PacketHeader, DecodeRejectsMalformedHeaders) {
  uint8_t good[32];
  tiralo_packet_write_tlhw_header(good, 48000, 2, 480);
  struct Case {
    int offset;
    uint32_t value;
    PacketDecode want;
  } cases[] = {
      {0, 0x12345678, PacketDecode::BadMagic},
      {4, 2, PacketDecode::BadVersion},
      {6, 16, PacketDecode::BadHeaderLength},
      {12, 0x80000000u | 100, PacketDecode::BadCounts},   // payload != frames*channels*4
      {16, 0x80000000u | 33, PacketDecode::BadCounts},    // too many channels
      {20, 0x80000000u | 8193, PacketDecode::BadCounts},  // too many frames
  };
  // Each case starts from a valid hardware header and corrupts one field. The count cases OR in
  // 0x80000000 so bit 31 is still set as in the valid header, leaving only the count wrong.
  for (const Case& c : cases) {
    uint8_t h[32];
    std::memcpy(h, good, 32);
    // Offsets 4 and 6 hold 16-bit fields; the others are 32-bit words.
    if (c.offset == 4 || c.offset == 6)
      put_le16(h + c.offset, uint16_t(c.value));
    else
      put_le32(h + c.offset, c.value);
    // A null output pointer is passed, so the decoder must report the status without a header to
    // fill.
    EXPECT_EQ(tiralo_packet_decode_header(h, nullptr), c.want) << "offset " << c.offset;
  }
}

// Catches a reader that loses sync across packet kinds or partial reads.
TEST(PacketReader, MixedPacketsFedByteByByte) {
  std::vector<uint8_t> stream;
  // Appends a header and then frames × channels little-endian floats counting up from base. The
  // application header takes no channel count, so its payload here uses two channels.
  auto add = [&](bool hw, uint32_t channels, uint32_t frames, float base) {
    size_t at = stream.size();
    stream.resize(at + 32 + frames * channels * 4);
    if (hw)
      tiralo_packet_write_tlhw_header(&stream[at], 48000, channels, frames);
    else
      tiralo_packet_write_tlau_header(&stream[at], 44100, frames);
    for (uint32_t i = 0; i < frames * channels; ++i)
      put_le_f32(&stream[at + 32 + 4 * i], base + float(i));
  };
  add(true, 3, 5, 100.f);
  add(false, 2, 4, 200.f);
  add(true, 1, 1, 300.f);

  PacketReader r;
  std::vector<PacketReader::Packet> got;
  // Feeding one byte at a time makes the reader keep partial headers and payloads across feed
  // calls; the inner loop drains any packet that byte completes.
  for (uint8_t b : stream) {
    r.feed(&b, 1);
    PacketReader::Packet p;
    while (r.next(p)) got.push_back(p);
  }
  ASSERT_EQ(got.size(), 3u);
  EXPECT_FALSE(r.corrupt());
  EXPECT_EQ(got[0].header.channels, 3u);
  EXPECT_EQ(got[0].samples.size(), 15u);
  // 3 channels × 5 frames gives 15 samples, and the last one is 100 + 14.
  EXPECT_EQ(got[0].samples[14], 114.f);
  EXPECT_EQ(got[1].header.magic, kTlauMagic);
  EXPECT_EQ(got[1].header.sampleRate, 44100u);
  EXPECT_EQ(got[1].samples[7], 207.f);
  EXPECT_EQ(got[2].samples[0], 300.f);
  EXPECT_EQ(r.pending_bytes(), 0u);
}

// Catches a reader that skips over a corrupt header and resyncs on garbage.
TEST(PacketReader, StopsAtCorruptHeader) {
  // 32-byte header plus 8 payload bytes, which is 2 channels × 1 frame × 4; the 32 bytes of 0xAB
  // appended after it make a header whose magic is wrong.
  std::vector<uint8_t> stream(32 + 8);
  tiralo_packet_write_tlhw_header(stream.data(), 48000, 2, 1);
  stream.resize(stream.size() + 32, 0xAB);
  PacketReader r;
  r.feed(stream.data(), stream.size());
  PacketReader::Packet p;
  EXPECT_TRUE(r.next(p));
  // After the good packet, the reader must stop at the bad header instead of skipping ahead to
  // look for a later one.
  EXPECT_FALSE(r.next(p));
  EXPECT_TRUE(r.corrupt());
  EXPECT_EQ(r.error(), PacketDecode::BadMagic);
}
