// The shipped tiralo-person-mask as the host app runs it: a photograph in, the person's mask
// out; and a missing or hostile model refused with status 3 before any input is read.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "tests/support/ChildProcess.h"
#include "tests/support/Png.h"

namespace {

namespace fs = std::filesystem;
using tiralo::testing::ChildProcess;

const std::string kModels = std::string(TIRALO_SOURCE_DIR) + "/models";

void put32(std::vector<uint8_t>& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

std::vector<uint8_t> frameBytes(uint32_t number, const tiralo::testing::Picture& p) {
  std::vector<uint8_t> b;
  put32(b, 0x314D5054);
  put32(b, number);
  put32(b, p.width);
  put32(b, p.height);
  b.insert(b.end(), p.rgba.begin(), p.rgba.end());
  return b;
}

std::vector<uint8_t> readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

void writeFile(const fs::path& path, const std::vector<uint8_t>& b) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// Runs a private copy of the program whose models/ folder the test fills.
class PrivateInstall {
 public:
  PrivateInstall() {
    char tmpl[] = "/tmp/tiralo-mask-install-XXXXXX";
    dir_ = mkdtemp(tmpl);
    fs::copy_file(std::string(TIRALO_BIN_DIR) + "/tiralo-person-mask", dir_ / "tiralo-person-mask");
    fs::create_directory(dir_ / "models");
  }
  ~PrivateInstall() { fs::remove_all(dir_); }
  fs::path models() const { return dir_ / "models"; }
  std::string program() const { return dir_ / "tiralo-person-mask"; }

 private:
  fs::path dir_;
};

// Catches a shipped build that cannot find its models or mis-wires the pipeline: the
// astronaut's reply has her size and number and covers her head, not the wall beside her.
TEST(PersonMaskRealProgram, MasksThePersonInAPhotograph) {
  tiralo::testing::Picture p;
  ASSERT_TRUE(tiralo::testing::readPng(kModels + "/pictures/astronaut.png", p))
      << "run scripts/fetch-test-pictures";
  ChildProcess::Options o;
  o.stdinPipe = true;
  ChildProcess child;
  ASSERT_TRUE(child.start(std::string(TIRALO_BIN_DIR) + "/tiralo-person-mask", {}, o));
  const auto in = frameBytes(42, p);
  ASSERT_EQ(write(child.stdinFd(), in.data(), in.size()), static_cast<ssize_t>(in.size()));
  child.closeStdin();
  const auto exit = child.waitExit(std::chrono::seconds(20));
  EXPECT_TRUE(exit.exited);
  EXPECT_EQ(exit.code, 0);
  EXPECT_EQ(child.stderrText(), "");
  const auto out = child.stdoutBytes();
  ASSERT_EQ(out.size(), 16 + 512 * 512u);
  const uint8_t header[16] = {'T', 'P', 'M', '1', 42, 0, 0, 0, 0, 2, 0, 0, 0, 2, 0, 0};
  EXPECT_EQ(0, memcmp(out.data(), header, 16));
  const uint8_t* mask = out.data() + 16;
  EXPECT_GE(mask[100 * 512 + 225], 200) << "face";
  EXPECT_GE(mask[400 * 512 + 150], 200) << "body";
  EXPECT_LE(mask[100 * 512 + 420], 30) << "wall";
}

// Catches sizes the real backend mishandles (thin frames, the largest, aspect switches between
// the two models): every frame is answered at its own size and number.
TEST(PersonMaskRealProgram, AnswersEverySizeOfFrame) {
  ChildProcess::Options o;
  o.stdinPipe = true;
  ChildProcess child;
  ASSERT_TRUE(child.start(std::string(TIRALO_BIN_DIR) + "/tiralo-person-mask", {}, o));
  const std::pair<uint32_t, uint32_t> sizes[] = {
      {2, 2},     {1920, 2},   {2, 1080}, {1920, 1080}, {3, 3},
      {640, 480}, {1280, 720}, {5, 1080}, {1080, 1080}, {1920, 3}};
  std::vector<uint8_t> in;
  uint32_t number = 0;
  for (auto [w, h] : sizes) {
    tiralo::testing::Picture p{w, h, std::vector<uint8_t>(size_t{w} * h * 4)};
    for (size_t i = 0; i < p.rgba.size(); ++i) p.rgba[i] = static_cast<uint8_t>(i * 13 + i / 4096);
    const auto f = frameBytes(number++, p);
    in.insert(in.end(), f.begin(), f.end());
  }
  std::thread writer([&] {
    size_t done = 0;
    while (done < in.size()) {
      const ssize_t n = write(child.stdinFd(), in.data() + done, in.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    child.closeStdin();
  });
  const auto exit = child.waitExit(std::chrono::seconds(30));
  writer.join();
  EXPECT_TRUE(exit.exited);
  EXPECT_EQ(exit.code, 0);
  EXPECT_EQ(child.stderrText(), "");
  const auto out = child.stdoutBytes();
  size_t off = 0;
  number = 0;
  for (auto [w, h] : sizes) {
    ASSERT_GE(out.size(), off + 16) << w << "x" << h;
    uint32_t header[4];
    memcpy(header, &out[off], 16);
    EXPECT_EQ(header[0], 0x314D5054u);
    EXPECT_EQ(header[1], number++);
    EXPECT_EQ(header[2], w);
    EXPECT_EQ(header[3], h);
    off += 16 + size_t{w} * h;
  }
  EXPECT_EQ(off, out.size());
}

// Catches a model problem that crashes, hangs on input or gets past the platform check: each
// bad models/ folder ends the program with status 3 and the one log line, before any read.
TEST(PersonMaskRealProgram, RefusesMissingOrHostileModelsWithStatus3) {
  const auto good = readFile(kModels + "/selfie_segmentation.tflite");
  const auto goodWide = readFile(kModels + "/selfie_segmentation_landscape.tflite");
  ASSERT_GT(good.size(), 100000u) << "run scripts/fetch-model";
  auto withWord = [](std::vector<uint8_t> b, size_t at, uint32_t v) {
    memcpy(&b[at], &v, 4);
    return b;
  };
  struct Case {
    const char* what;
    std::vector<uint8_t> general;  // empty: file absent
    std::vector<uint8_t> landscape;
  } cases[] = {
      {"missing", {}, goodWide},
      {"truncated", std::vector<uint8_t>(good.begin(), good.begin() + good.size() / 2), goodWide},
      {"header only", std::vector<uint8_t>(good.begin(), good.begin() + 8), goodWide},
      {"root offset past the end", withWord(good, 0, 0x7FFFFFF0), goodWide},
      {"vtable offset wrong", withWord(good, good[0] | good[1] << 8, 0x80000000u), goodWide},
      {"not a model", std::vector<uint8_t>(4096, 'x'), goodWide},
      {"landscape truncated", good,
       std::vector<uint8_t>(goodWide.begin(), goodWide.begin() + goodWide.size() - 100)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PrivateInstall install;
    if (!c.general.empty()) writeFile(install.models() / "selfie_segmentation.tflite", c.general);
    if (!c.landscape.empty())
      writeFile(install.models() / "selfie_segmentation_landscape.tflite", c.landscape);
    ChildProcess::Options o;
    o.stdinPipe = true;  // left open: the program must not wait for input
    ChildProcess child;
    ASSERT_TRUE(child.start(install.program(), {}, o));
    const auto exit = child.waitExit(std::chrono::seconds(10));
    EXPECT_TRUE(exit.exited);
    EXPECT_FALSE(exit.signaled);
    EXPECT_EQ(exit.code, 3);
    EXPECT_EQ(child.stderrText(), "[tiralo-person-mask] needs macOS 14 or later\n");
    EXPECT_TRUE(child.stdoutBytes().empty());
  }
}

}  // namespace
