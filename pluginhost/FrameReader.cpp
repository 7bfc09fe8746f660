/*
 * Reads one frame at a time, validating magic and sizes before any payload byte. Each frame is
 * filled into either the command buffer, which is parsed to JSON without exceptions, or the PCM
 * block. serveFrames loops over next(), processes PCM in place and echoes it behind the received
 * header, and hands commands to the handler. It returns on the first ending kind, which
 * runFrameLoop turns into an exit status.
 */
#include "pluginhost/FrameReader.h"

#include <cstring>

namespace tiralo::pluginhost {

// Both buffers are allocated once, zero-filled, so next() never allocates per frame.
FrameReader::FrameReader(int fd)
    : fd_(fd),
      block_(new float[size_t(maxFrames) * channelCount]()),
      commandBytes_(new uint8_t[maxControlBytes]()) {}

FrameReader::Kind FrameReader::next() {
  if (!readAll(fd_, header_, headerBytes)) return Kind::End;
  const FrameHeader h = FrameHeader::decode(header_);
  if (h.magic == controlMagic) {
    // Checked before reading, so a large length never writes past commandBytes_.
    if (h.word2 > maxControlBytes) return Kind::Oversized;
    if (!readAll(fd_, commandBytes_.get(), h.word2)) return Kind::End;
    // With exceptions off, malformed text yields a non-object value, reported as Ignored.
    command_ =
        nlohmann::json::parse(commandBytes_.get(), commandBytes_.get() + h.word2, nullptr, false);
    return command_.is_object() ? Kind::Command : Kind::Ignored;
  }
  // Example: 4096 frames * 2 channels * 4 bytes = 32768 bytes, exactly the block's size.
  if (h.magic == pcmMagic && h.word2 >= 1 && h.word2 <= maxFrames && h.word3 == channelCount) {
    frames_ = h.word2;
    if (!readAll(fd_, block_.get(), size_t(frames_) * channelCount * sizeof(float)))
      return Kind::End;
    return Kind::Pcm;
  }
  return Kind::BadHeader;
}

FrameReader::Kind serveFrames(FrameReader& reader, FrameOutput& output, FrameHandler& handler) {
  for (;;) {
    const FrameReader::Kind kind = reader.next();
    switch (kind) {
      case FrameReader::Kind::Pcm:
        handler.processBlock(reader.block(), reader.frames());
        output.writePcm(reader.header(), reader.block(),
                        size_t(reader.frames()) * channelCount * sizeof(float));
        break;
      case FrameReader::Kind::Command:
        // command_ is left moved-from until the next control frame overwrites it.
        handler.postCommand(std::move(reader.command()));
        break;
      case FrameReader::Kind::Ignored:
        break;
      case FrameReader::Kind::End:
      case FrameReader::Kind::BadHeader:
      case FrameReader::Kind::Oversized:
        return kind;
    }
  }
}

void runFrameLoop(FrameReader& reader, FrameOutput& output, FrameHandler& handler) {
  // fail and endRun never return, so these cases need no break.
  switch (serveFrames(reader, output, handler)) {
    case FrameReader::Kind::BadHeader:
      fail(kExitProtocol, "bad frame header");
    case FrameReader::Kind::Oversized:
      fail(kExitProtocol, "oversized command");
    default:
      endRun();
  }
}

}  // namespace tiralo::pluginhost
