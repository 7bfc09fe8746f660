#include "pluginhost/Protocol.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "pluginhost/Base64.h"
#include "pluginhost/FrameReader.h"
#include "tests/pluginhost/FrameStream.h"
#include "tests/support/ChildProcess.h"

using namespace tiralo::pluginhost;
using namespace tiralo::testing;

namespace {

struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) == 0) {
      r = fds[0];
      w = fds[1];
      fcntl(w, F_SETPIPE_SZ, 1 << 20);
    }
  }
  ~Pipe() {
    closeWrite();
    if (r >= 0) close(r);
  }
  void closeWrite() {
    if (w >= 0) close(w);
    w = -1;
  }
};

// Writes bytes from a thread (the payload may exceed the pipe), then closes the write end.
std::thread feed(Pipe& p, std::vector<uint8_t> bytes) {
  return std::thread([&p, bytes = std::move(bytes)] {
    writeBytes(p.w, bytes);
    p.closeWrite();
  });
}

}  // namespace

// A header with a bad frame count, channel count or magic must be refused before any payload
// byte is read (else the reader blocks or reports end of input instead), and the edges accepted.
TEST(FrameReader, ValidatesHeaderBeforePayload) {
  struct Case {
    uint32_t magic, frames, channels;
    FrameReader::Kind expected;
  } cases[] = {
      {pcmMagic, 0, 2, FrameReader::Kind::BadHeader},
      {pcmMagic, 4097, 2, FrameReader::Kind::BadHeader},
      {pcmMagic, 16, 1, FrameReader::Kind::BadHeader},
      {pcmMagic, 16, 3, FrameReader::Kind::BadHeader},
      {0x31485055, 16, 2, FrameReader::Kind::BadHeader},
      {pcmMagic, 4096, 2, FrameReader::Kind::End},  // accepted: waits for its payload
      {pcmMagic, 1, 2, FrameReader::Kind::End},
  };
  for (const auto& c : cases) {
    Pipe p;
    ASSERT_TRUE(writeBytes(p.w, frameBytes(c.magic, 0, c.frames, c.channels)));
    p.closeWrite();
    FrameReader reader(p.r);
    EXPECT_EQ(reader.next(), c.expected) << c.magic << " " << c.frames << " " << c.channels;
  }
}

// Control payloads: the 1,600,000-byte limit is inclusive, empty and non-object payloads are
// ignored, and a payload cut short by end of input is end of input, not a command.
TEST(FrameReader, ControlFrames) {
  const std::string prefix = "{\"cmd\":\"setState\",\"state\":\"";
  const size_t stateBytes = maxControlBytes - prefix.size() - 2;
  const std::string big = prefix + std::string(stateBytes, 'A') + "\"}";
  ASSERT_EQ(big.size(), maxControlBytes);
  struct Case {
    std::vector<uint8_t> bytes;
    FrameReader::Kind expected;
  } cases[] = {
      {controlFrame(big), FrameReader::Kind::Command},
      {frameBytes(controlMagic, 0, maxControlBytes + 1, 0), FrameReader::Kind::Oversized},
      {controlFrame(""), FrameReader::Kind::Ignored},
      {controlFrame("[1,2]"), FrameReader::Kind::Ignored},
      {controlFrame("\"getState\""), FrameReader::Kind::Ignored},
      {controlFrame("{\"cmd\":"), FrameReader::Kind::Ignored},
      {frameBytes(controlMagic, 0, 100, 0, "{\"cmd\":\"getState\"}", 18), FrameReader::Kind::End},
  };
  for (auto& c : cases) {
    Pipe p;
    std::thread t = feed(p, c.bytes);
    FrameReader reader(p.r);
    EXPECT_EQ(reader.next(), c.expected) << c.bytes.size();
    if (c.expected == FrameReader::Kind::Command) {
      EXPECT_EQ(reader.command()["cmd"], "setState");
      EXPECT_EQ(reader.command()["state"].get<std::string>().size(), stateBytes);
    }
    t.join();
  }
}

// Frames keep coming after an ignored control frame, and PCM payloads land in the block.
TEST(FrameReader, ReadsFramesInOrder) {
  Pipe p;
  std::vector<uint8_t> bytes = controlFrame("");
  auto pcm = pcmFrame({1.f, -1.f, 0.5f, -0.5f}, 77);
  bytes.insert(bytes.end(), pcm.begin(), pcm.end());
  auto cmd = controlFrame("{\"cmd\":\"getState\",\"id\":7}");
  bytes.insert(bytes.end(), cmd.begin(), cmd.end());
  std::thread t = feed(p, bytes);
  FrameReader reader(p.r);
  EXPECT_EQ(reader.next(), FrameReader::Kind::Ignored);
  ASSERT_EQ(reader.next(), FrameReader::Kind::Pcm);
  EXPECT_EQ(reader.frames(), 2u);
  EXPECT_EQ(reader.block()[2], 0.5f);
  EXPECT_EQ(FrameHeader::decode(reader.header()).word1, 77u);
  ASSERT_EQ(reader.next(), FrameReader::Kind::Command);
  EXPECT_EQ(reader.command()["id"], 7);
  EXPECT_EQ(reader.next(), FrameReader::Kind::End);
  t.join();
}

// Events from one thread and replies from another never interleave inside a frame.
TEST(FrameOutput, EventsNeverInsideReplies) {
  Pipe p;
  std::vector<uint8_t> received;
  std::thread reader([&] {
    uint8_t buf[65536];
    ssize_t n;
    while ((n = read(p.r, buf, sizeof buf)) > 0) received.insert(received.end(), buf, buf + n);
  });
  {
    FrameOutput out(p.w);
    std::vector<float> samples(4096 * 2, 0.25f);
    std::thread audio([&] {
      for (uint32_t i = 0; i < 200; ++i) {
        uint8_t header[headerBytes];
        FrameHeader{pcmMagic, i, 4096, 2}.encode(header);
        out.writePcm(header, samples.data(), samples.size() * 4);
      }
    });
    for (int i = 0; i < 200; ++i)
      out.sendEvent({{"event", "state"}, {"state", std::string(3000, 'A')}, {"id", i}});
    audio.join();
  }
  p.closeWrite();
  reader.join();
  bool ok = false;
  auto frames = parseFrames(received, &ok);
  ASSERT_TRUE(ok);
  ASSERT_EQ(frames.size(), 400u);
  uint32_t nextReply = 0;
  int nextEvent = 0;
  for (auto& f : frames) {
    if (f.header.magic == pcmMagic) {
      EXPECT_EQ(f.header.word1, nextReply++);
      EXPECT_EQ(f.samples()[4095], 0.25f);
    } else {
      auto j = nlohmann::json::parse(f.text());
      EXPECT_EQ(j["id"], nextEvent++);
      EXPECT_EQ(f.header.word1, 0u);
      EXPECT_EQ(f.header.word3, 0u);
    }
  }
}

// An event that cannot be serialised (invalid UTF-8) writes nothing at all.
TEST(FrameOutput, UnserialisableEventWritesNothing) {
  Pipe p;
  FrameOutput out(p.w);
  EXPECT_FALSE(out.sendEvent({{"event", "state"}, {"state", std::string("\xff\xfe")}}));
  EXPECT_TRUE(out.sendEvent({{"event", "editor"}, {"open", true}}));
  p.closeWrite();
  std::vector<uint8_t> got(256);
  ssize_t n = read(p.r, got.data(), got.size());
  got.resize(n > 0 ? size_t(n) : 0);
  bool ok = false;
  auto frames = parseFrames(got, &ok);
  ASSERT_TRUE(ok);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].text(), "{\"event\":\"editor\",\"open\":true}");
}

// A write to a closed reader ends the process with status 0 and no message.
TEST(FrameOutput, BrokenOutputEndsWithStatusZero) {
  ChildProcess child;
  ChildProcess::Options options;
  ASSERT_TRUE(child.startForked(
      [] {
        signal(SIGPIPE, SIG_IGN);
        int fds[2];
        if (pipe(fds) != 0) _exit(9);
        close(fds[0]);
        FrameOutput out(fds[1]);
        out.sendEvent({{"event", "editor"}, {"open", false}});
        _exit(7);
      },
      options));
  auto exit = child.waitExit();
  EXPECT_TRUE(exit.exited);
  EXPECT_EQ(exit.code, 0);
  EXPECT_EQ(child.stderrText(), "");
}

// Keys are base64url without padding; the padded standard form decodes too; state texts
// decode strictly.
TEST(Base64, KeysAndStateTexts) {
  const uint8_t id[16] = {0xfb, 0xef, 0xff, 0x00, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0xfe, 0xff};
  const std::string key = base64UrlEncode(id, 16);
  EXPECT_EQ(key, "--__AAECAwQFBgcICQr-_w");
  EXPECT_EQ(base64Encode(id, 16), "++//AAECAwQFBgcICQr+/w==");
  for (const std::string& form :
       {key, std::string("++//AAECAwQFBgcICQr+/w=="), std::string("++//AAECAwQFBgcICQr+/w")}) {
    auto d = base64UrlDecode(form);
    ASSERT_TRUE(d) << form;
    EXPECT_EQ(*d, std::vector<uint8_t>(id, id + 16));
  }
  EXPECT_FALSE(base64UrlDecode("--__AAECAwQFBgcICQr-_w "));
  EXPECT_FALSE(base64UrlDecode("--__AAECAwQFBgcICQr-_"));  // 21 characters: no base64 length
  EXPECT_EQ(base64Encode(reinterpret_cast<const uint8_t*>("TV31"), 4), "VFYzMQ==");
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {{"VFYzMQ==", true}, {"VFYzMQ=", false}, {"VFYz MQ==", false},   {"VF=zMQ==", false},
               {"VFYzMQ", false},  {"", true},         {"VFYzMQ==AAAA", false}};
  for (auto& c : cases) EXPECT_EQ(bool(base64Decode(c.text)), c.ok) << c.text;
}
