// tiralo-packet-summary run as the demo and scripts run it: exact output lines, exit status.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <numbers>

#include "packet/Packet.h"
#include "tests/support/ChildProcess.h"

namespace tiralo {
namespace {

using testing::ChildProcess;

const std::string kProgram = std::string(TIRALO_BIN_DIR) + "/tiralo-packet-summary";

class PacketSummaryProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tiralo-summary-test-XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    dir_ = tmpl;
  }
  void TearDown() override {
    for (const auto& f : files_) unlink(f.c_str());
    rmdir(dir_.c_str());
  }
  std::string file(const std::vector<uint8_t>& bytes) {
    std::string path = dir_ + "/stream-" + std::to_string(files_.size());
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    files_.push_back(path);
    return path;
  }
  std::string dir_;
  std::vector<std::string> files_;
};

// 100 TLHW packets of 480 stereo frames at 48 kHz: 440 Hz at 0.5 left, silence right.
std::vector<uint8_t> stream() {
  std::vector<uint8_t> out;
  size_t n = 0;
  for (int p = 0; p < 100; ++p) {
    std::vector<uint8_t> packet(32 + 480 * 2 * 4);
    tiralo_packet_write_tlhw_header(packet.data(), 48000, 2, 480);
    float* s = reinterpret_cast<float*>(packet.data() + 32);
    for (int f = 0; f < 480; ++f, ++n) {
      s[2 * f] = float(0.5 * std::sin(2 * std::numbers::pi * 440 * double(n) / 48000 + 0.1));
      s[2 * f + 1] = 0.0f;
    }
    out.insert(out.end(), packet.begin(), packet.end());
  }
  return out;
}

std::string stdout_text(ChildProcess& p) {
  auto bytes = p.stdoutBytes();
  return std::string(bytes.begin(), bytes.end());
}

// Catches a change in the output lines that scripts and the demo parse.
TEST_F(PacketSummaryProgram, PrintsTheDocumentedLines) {
  ChildProcess p(kProgram, {file(stream())}, {});
  auto exit = p.waitExit();
  EXPECT_EQ(exit.code, 0);
  EXPECT_EQ(stdout_text(p),
            "packets 100\n"
            "magic TLHW\n"
            "rate 48000\n"
            "channels 2\n"
            "frames 48000\n"
            "seconds 1.000\n"
            "ch 0 peak 0.5000 dbfs -6.02 rms 0.3536 hz 440.0\n"
            "ch 1 peak 0.0000 dbfs -inf rms 0.0000 hz none\n"
            "status ok\n");
}

// Catches damage reported as success, and the packets before it not summarised.
TEST_F(PacketSummaryProgram, DamagedStreamsExitTwo) {
  auto bytes = stream();
  auto torn = bytes;
  torn.resize(torn.size() - 100);
  auto bad = bytes;
  bad[3872 * 3 + 6] = 0x21;  // header length of the fourth packet
  struct Case {
    std::vector<uint8_t> bytes;
    const char* packets;
    const char* status;
  } cases[] = {{torn, "packets 99\n", "status truncated 3772\n"},
               {bad, "packets 3\n", "status corrupt bad-header-length\n"}};
  for (const auto& c : cases) {
    ChildProcess p(kProgram, {file(c.bytes)}, {});
    EXPECT_EQ(p.waitExit().code, 2);
    const std::string out = stdout_text(p);
    EXPECT_EQ(out.rfind(c.packets, 0), 0u) << out;
    EXPECT_NE(out.find(c.status), std::string::npos) << out;
  }
}

// Catches usage and read errors not failing, and an empty stream not summarised as empty.
TEST_F(PacketSummaryProgram, UsageErrorsAndEmptyInput) {
  ChildProcess twoArgs(kProgram, {"a", "b"}, {});
  EXPECT_EQ(twoArgs.waitExit().code, 1);
  ChildProcess missing(kProgram, {dir_ + "/none"}, {});
  EXPECT_EQ(missing.waitExit().code, 1);
  ChildProcess empty(kProgram, {}, {});  // standard input is /dev/null
  EXPECT_EQ(empty.waitExit().code, 0);
  EXPECT_EQ(stdout_text(empty),
            "packets 0\nmagic none\nrate none\nchannels none\nframes 0\nseconds 0.000\n"
            "status ok\n");
}

}  // namespace
}  // namespace tiralo
