// Runs tiralo-vst3-host as the host application does and speaks its protocol: frames in,
// frames out, status lines, the exit status.
#pragma once
#include <signal.h>

#include <array>
#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fixtures/probe/ProbeIds.h"
#include "pluginhost/Base64.h"
#include "tests/pluginhost/FrameStream.h"
#include "tests/support/ChildProcess.h"

namespace tiralo::testing {

// TIRALO_VST3_FIXTURES is a build-time macro naming the folder that holds the test plug-in
// bundles.
inline std::string fixture(const std::string& bundle) {
  return std::string(TIRALO_VST3_FIXTURES) + "/" + bundle;
}
inline std::string hostPath() { return std::string(TIRALO_BIN_DIR) + "/tiralo-vst3-host"; }
inline std::string probeKey(uint8_t kind) {
  auto id = probe::classId(kind);
  // The plug-in's class id as unpadded URL-safe base64, in the form the tests pass to the host as
  // the class argument after the bundle path.
  return pluginhost::base64UrlEncode(id.data(), id.size());
}
inline const std::string kProbe = fixture("TiraloProbe.vst3");
inline const std::string kGain = fixture("TiraloGain.vst3");
inline const std::string kGainKey = "IEZQRHNhbGNpYUdUAAAAAA";

// A TV31 container from its two parts, as base64.
inline std::string stateText(const std::string& component, const std::string& controller) {
  // Layout: magic word, component length, component bytes, controller length, controller bytes,
  // each word little-endian; e.g. component "ab" and controller "c" give 4+4+2+4+1 = 15 bytes
  // before encoding.
  std::vector<uint8_t> b;
  auto put = [&](uint32_t v) {
    // Lowest byte first, so 0x31335654 is written as 'T','V','3','1'.
    for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
  };
  put(0x31335654);
  put(uint32_t(component.size()));
  b.insert(b.end(), component.begin(), component.end());
  put(uint32_t(controller.size()));
  b.insert(b.end(), controller.begin(), controller.end());
  return pluginhost::base64Encode(b.data(), b.size());
}

struct DecodedState {
  std::string component, controller;
};
inline DecodedState decodeState(const std::string& text) {
  auto b = pluginhost::base64Decode(text);
  DecodedState d;
  // Bad base64 or fewer than 12 bytes gives two empty parts, with no error.
  if (!b || b->size() < 12) return d;
  auto get = [&](size_t at) {
    return uint32_t((*b)[at]) | uint32_t((*b)[at + 1]) << 8 | uint32_t((*b)[at + 2]) << 16 |
           uint32_t((*b)[at + 3]) << 24;
  };
  const uint32_t c = get(4);
  d.component.assign(b->begin() + 8, b->begin() + 8 + c);
  // The controller length sits right after the component bytes, at offset 8+c, and its bytes start
  // at 12+c.
  const uint32_t k = get(8 + c);
  d.controller.assign(b->begin() + 12 + c, b->begin() + 12 + c + k);
  return d;
}

class HostRun {
 public:
  explicit HostRun(const std::vector<std::string>& args, std::vector<std::string> env = {},
                   std::vector<std::string> unset = {}) {
    // With SIGPIPE ignored, writing to a host that has already exited returns an error instead of
    // ending the test process.
    signal(SIGPIPE, SIG_IGN);
    ChildProcess::Options o;
    o.stdinPipe = true;
    o.env = std::move(env);
    o.unset = std::move(unset);
    started_ = child.start(hostPath(), args, o);
  }
  // The READY line's JSON, or null when set-up did not succeed.
  nlohmann::json ready() {
    auto line = child.waitForLine("READY ", std::chrono::seconds(10));
    if (!line) return nullptr;
    // Parsing without exceptions turns malformed JSON into a discarded value, so is_object() is
    // false instead of the test throwing.
    return nlohmann::json::parse(line->text.substr(6), nullptr, false);
  }
  void send(const std::vector<uint8_t>& frame) { writeBytes(child.stdinFd(), frame); }
  void command(const nlohmann::json& cmd) { send(controlFrame(cmd.dump())); }
  // All frames so far, waiting until there are at least count of them.
  std::vector<ParsedFrame> frames(size_t count,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::vector<ParsedFrame> out;
    child.waitForStdout(
        [&](const std::vector<uint8_t>& b) {
          bool ok = false;
          // The whole output read so far is re-parsed on each check; on timeout the last parse is
          // returned, possibly with fewer than count frames.
          out = parseFrames(b, &ok);
          return out.size() >= count;
        },
        timeout);
    return out;
  }
  // The next frame after those already taken.
  ParsedFrame next(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    auto all = frames(taken_ + 1, timeout);
    // On timeout taken_ stays put, so a later call waits for the same frame again.
    if (all.size() <= taken_) return {};
    return all[taken_++];
  }
  std::vector<float> process(const std::vector<float>& interleaved, uint32_t word1 = 0) {
    send(pcmFrame(interleaved, word1));
    return next().samples();
  }
  nlohmann::json event() {
    auto f = next();
    // A PCM frame here yields null, and it still counts as taken.
    if (f.header.magic != pluginhost::controlMagic) return nullptr;
    return nlohmann::json::parse(f.text(), nullptr, false);
  }
  std::string getState() {
    command({{"cmd", "getState"}, {"id", 4242}});
    auto e = event();
    // Any other event arriving first is consumed and gives an empty string.
    return e.is_object() && e.value("id", 0) == 4242 ? e.value("state", "") : "";
  }
  ChildProcess::Exit finish() {
    // Closing stdin ends the frame input; waitExit then collects the exit status.
    child.closeStdin();
    return child.waitExit();
  }

  ChildProcess child;

 private:
  bool started_ = false;
  size_t taken_ = 0;
};

}  // namespace tiralo::testing
