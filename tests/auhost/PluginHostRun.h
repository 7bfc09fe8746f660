// Runs tiralo-plugin-host as the host application does, with LV2_PATH on the test bundles (and
// optionally Debian's mda-lv2): frames in, frames out, status lines, the exit status.
#pragma once
#include <signal.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/pluginhost/FrameStream.h"
#include "tests/support/ChildProcess.h"

namespace tiralo::testing {

inline std::string pluginHostPath() { return std::string(TIRALO_BIN_DIR) + "/tiralo-plugin-host"; }
inline const std::string kFixtureLv2 = std::string(TIRALO_LV2_FIXTURES);
// Debian's mda-lv2, as users have it installed.
inline const std::string kSystemLv2 = "/usr/lib/lv2";
// With withSystem false only the test bundles are searched, so system plug-ins drop out of the
// list.
inline std::string lv2Path(bool withSystem = true) {
  return "LV2_PATH=" + kFixtureLv2 + (withSystem ? ":" + kSystemLv2 : "");
}

class PluginHostRun {
 public:
  explicit PluginHostRun(const std::vector<std::string>& args,
                         std::vector<std::string> env = {lv2Path()},
                         std::vector<std::string> unset = {}) {
    // SIGPIPE is ignored so that a write to the stdin of a host that has already exited fails
    // instead of killing the test process.
    signal(SIGPIPE, SIG_IGN);
    ChildProcess::Options o;
    o.stdinPipe = true;
    o.env = std::move(env);
    o.unset = std::move(unset);
    child.start(pluginHostPath(), args, o);
  }
  nlohmann::json ready() {
    auto line = child.waitForLine("READY ", std::chrono::seconds(10));
    if (!line) return nullptr;
    // The JSON follows the 6-character "READY " prefix; parsing without exceptions turns malformed
    // text into a discarded value rather than a throw.
    return nlohmann::json::parse(line->text.substr(6), nullptr, false);
  }
  void send(const std::vector<uint8_t>& frame) { writeBytes(child.stdinFd(), frame); }
  void command(const nlohmann::json& cmd) { send(controlFrame(cmd.dump())); }
  ParsedFrame next(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::vector<ParsedFrame> all;
    // Each wait reparses all stdout bytes seen so far and stops once more frames exist than have
    // been handed out; taken_ counts frames already returned, so each call yields the next frame
    // in order, or an empty frame on timeout.
    child.waitForStdout(
        [&](const std::vector<uint8_t>& b) {
          bool ok = false;
          all = parseFrames(b, &ok);
          return all.size() > taken_;
        },
        timeout);
    if (all.size() <= taken_) return {};
    return all[taken_++];
  }
  std::vector<float> process(const std::vector<float>& interleaved, uint32_t word1 = 0) {
    send(pcmFrame(interleaved, word1));
    return next().samples();
  }
  nlohmann::json event(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    auto f = next(timeout);
    // A non-control frame still counts as taken, and the result is null.
    if (f.header.magic != pluginhost::controlMagic) return nullptr;
    return nlohmann::json::parse(f.text(), nullptr, false);
  }
  std::string getState() {
    // The fixed id 4242 ties the reply to this request; any other reply, or a non-object, gives an
    // empty string.
    command({{"cmd", "getState"}, {"id", 4242}});
    auto e = event();
    return e.is_object() && e.value("id", 0) == 4242 ? e.value("state", "") : "";
  }
  ChildProcess::Exit finish() {
    child.closeStdin();
    return child.waitExit();
  }
  ChildProcess child;

 private:
  size_t taken_ = 0;
};

// The list as tiralo-plugin-host prints it.
inline nlohmann::json listEffects(std::vector<std::string> env = {lv2Path()}) {
  ChildProcess c;
  ChildProcess::Options o;
  o.env = std::move(env);
  c.start(pluginHostPath(), {"list"}, o);
  c.waitExit();
  const auto bytes = c.stdoutBytes();
  return nlohmann::json::parse(std::string(bytes.begin(), bytes.end()), nullptr, false);
}

inline std::string keyOf(const nlohmann::json& list, const std::string& name) {
  for (const auto& e : list)
    if (e.value("name", "") == name) return e.value("key", "");
  return {};
}

// A stereo block of n frames: left a ramp, right its negative.
inline std::vector<float> ramp(size_t n) {
  std::vector<float> s(2 * n);
  for (size_t i = 0; i < n; ++i) {
    // Moduli 97 and 89 keep left in 0..0.96 and right in 0..-0.88; for example, frame 100 gives
    // left 0.03 and right -0.11.
    s[2 * i] = float(i % 97) / 100.0f;
    s[2 * i + 1] = -float(i % 89) / 100.0f;
  }
  return s;
}

}  // namespace tiralo::testing
