// TLHW/TLAU packet streams as the packet reader takes them: the header decoder and the
// incremental reader fed in uneven pieces.
#include <vector>

#include "packet/Packet.h"

using namespace tiralo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size >= kPacketHeaderBytes) {
    PacketHeader header;
    if (tiralo_packet_decode_header(data, &header) == PacketDecode::Ok &&
        header.payloadBytes != header.frames * header.channels * 4) {
      __builtin_trap();
    }
  }
  // Pieces of 1, 2, 3 ... bytes, so every boundary inside a header and a payload is met.
  PacketReader reader;
  PacketReader::Packet packet;
  size_t offset = 0;
  for (size_t piece = 1; offset < size; ++piece) {
    const size_t n = piece < size - offset ? piece : size - offset;
    reader.feed(data + offset, n);
    offset += n;
    while (reader.next(packet)) {
      if (packet.samples.size() != size_t(packet.header.frames) * packet.header.channels) {
        __builtin_trap();
      }
    }
  }
  return 0;
}
