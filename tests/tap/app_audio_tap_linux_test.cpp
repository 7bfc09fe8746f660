// The shipped tiralo-app-audio-tap on a private X server: what `list` prints for real
// windows of real processes, as the host application reads it.
#include <gtest/gtest.h>
#include <png.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/ChildProcess.h"
#include "tests/support/XvfbSession.h"

namespace {

using tiralo::testing::ChildProcess;
using tiralo::testing::XvfbSession;

const std::string kProgram = std::string(TIRALO_BIN_DIR) + "/tiralo-app-audio-tap";

std::vector<uint8_t> unbase64(const std::string& s) {
  std::vector<uint8_t> out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : s) {
    int v = c >= 'A' && c <= 'Z'   ? c - 'A'
            : c >= 'a' && c <= 'z' ? c - 'a' + 26
            : c >= '0' && c <= '9' ? c - '0' + 52
            : c == '+'             ? 62
            : c == '/'             ? 63
                                   : -1;
    if (v < 0) continue;
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(uint8_t(acc >> bits));
    }
  }
  return out;
}

// Decodes a PNG to 8-bit RGBA; empty on failure.
std::vector<uint8_t> decodePng(const std::vector<uint8_t>& png, uint32_t& w, uint32_t& h) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return {};
  image.format = PNG_FORMAT_RGBA;
  std::vector<uint8_t> out(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.data(), 0, nullptr)) return {};
  w = image.width;
  h = image.height;
  return out;
}

// A test "application": a child process with the X window the arguments describe.
std::unique_ptr<ChildProcess> startApp(const std::vector<std::string>& args) {
  auto app = std::make_unique<ChildProcess>(TIRALO_X11_TEST_APP, args);
  const bool ready = app->waitForStdout(
      [](const std::vector<uint8_t>& out) { return out.size() >= 6; }, std::chrono::seconds(10));
  EXPECT_TRUE(ready) << "x11-test-app did not map its window: " << app->stderrText();
  return app;
}

struct ListRun {
  std::string out, err;
  int status = -1;
};

ListRun runList(const std::vector<std::string>& env, const std::vector<std::string>& unset = {}) {
  ChildProcess::Options options;
  options.env = env;
  options.unset = unset;
  ChildProcess p;
  EXPECT_TRUE(p.start(kProgram, {"list"}, options));
  auto exit = p.waitExit(std::chrono::seconds(10));
  ListRun r;
  const auto bytes = p.stdoutBytes();
  r.out.assign(bytes.begin(), bytes.end());
  r.err = p.stderrText();
  r.status = exit.status;
  return r;
}

class AppAudioTapLinux : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(x.ok()) << x.error();
    dir = std::filesystem::temp_directory_path() / ("tiralo-x11-list-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir / "applications");
    std::ofstream(dir / "applications" / "org.mozilla.firefox.desktop")
        << "[Desktop Entry]\nName=Firefox\nExec=firefox\nStartupWMClass=firefox\n";
    // A Flatpak's exported entry, named by its application ID.
    std::ofstream(dir / "applications" / "com.spotify.Client.desktop")
        << "[Desktop Entry]\nName=Spotify\nExec=flatpak run com.spotify.Client\n"
           "StartupWMClass=Spotify\n";
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::vector<std::string> env() const {
    return {"XDG_DATA_DIRS=" + dir.string(), "XDG_DATA_HOME=" + (dir / "home").string(), "LANG=C"};
  }
  XvfbSession x;
  std::filesystem::path dir;
};

// Catches applications missing, misclassified, windows of the wrong kind listed, the
// PID/name/bundle fallbacks not taken, or the list not in category-then-name order.
TEST_F(AppAudioTapLinux, ListShowsWindowedApplications) {
  auto bitwig = startApp({"--name", "Bitwig Studio", "--class", "bitwig.Bitwig Studio", "--icon",
                          "16x16:ff0000ff", "--icon", "64x64:ffff0000"});
  // Only WM_NAME (Latin-1), and a desktop entry found through StartupWMClass.
  auto firefox = startApp(
      {"--legacy-name", "Firefox Zoë", "--class", "Navigator.firefox", "--icon", "32x32:8000ff00"});
  // No _NET_WM_PID: the X-Resource extension gives the PID.
  auto editor = startApp({"--name", "Zed Ëditor", "--class", "zed.Zed", "--no-pid"});
  auto dock = startApp({"--name", "Panel", "--class", "panel.Panel", "--type", "dock"});
  auto tray = startApp({"--name", "Tray", "--class", "tray.Tray", "--skip-taskbar"});
  auto windowless = startApp({"--no-window"});
  auto desktop = startApp({"--name", "Desktop", "--class", "desk.Desk", "--type", "desktop"});
  // Music only through its Flatpak ID in the known tables: the name says nothing.
  auto player = startApp({"--name", "Player", "--class", "spotify.Spotify"});

  const ListRun r = runList(env());
  ASSERT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.err;
  EXPECT_EQ(r.err, "");
  auto list = nlohmann::json::parse(r.out, nullptr, false);
  ASSERT_TRUE(list.is_array()) << r.out;

  struct Want {
    int pid;
    std::string name, bundleId, category;
    bool icon;
    uint8_t rgba[4];
  };
  const std::vector<Want> want = {
      {bitwig->pid(), "Bitwig Studio", "Bitwig Studio", "music", true, {255, 0, 0, 255}},
      {player->pid(), "Player", "com.spotify.Client", "music", false, {}},
      {firefox->pid(), "Firefox Zoë", "org.mozilla.firefox", "media", true, {0, 255, 0, 128}},
      {editor->pid(), "Zed Ëditor", "Zed", "other", false, {}},
  };
  ASSERT_EQ(list.size(), want.size()) << r.out;
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].name);
    const auto& o = list[i];
    EXPECT_EQ(o["pid"], want[i].pid);
    EXPECT_EQ(o["name"], want[i].name);
    EXPECT_EQ(o["bundleId"], want[i].bundleId);
    EXPECT_EQ(o["category"], want[i].category);
    EXPECT_EQ(o["isDaw"], want[i].category == "music");
    ASSERT_EQ(o.contains("iconDataUrl"), want[i].icon);
    if (!want[i].icon) continue;
    const std::string url = o["iconDataUrl"];
    const std::string prefix = "data:image/png;base64,";
    ASSERT_EQ(url.rfind(prefix, 0), 0u);
    uint32_t w = 0, h = 0;
    auto px = decodePng(unbase64(url.substr(prefix.size())), w, h);
    ASSERT_FALSE(px.empty()) << "not a valid PNG";
    EXPECT_EQ(w, 32u);
    EXPECT_EQ(h, 32u);
    // The 64x64 entry (scaled down) rather than the 16x16 one; colours survive filtering.
    const size_t centre = (16 * 32 + 16) * 4;
    for (int c = 0; c < 4; ++c) EXPECT_NEAR(px[centre + c], want[i].rgba[c], 1) << "channel " << c;
  }
}

// Catches a crash or a non-empty list when no X display can be opened.
TEST_F(AppAudioTapLinux, ListWithoutDisplayIsEmpty) {
  auto app = startApp({"--name", "Bitwig Studio", "--class", "bitwig.Bitwig Studio"});
  const ListRun unset = runList(env(), {"DISPLAY"});
  EXPECT_EQ(unset.out, "[]\n");
  EXPECT_TRUE(WIFEXITED(unset.status) && WEXITSTATUS(unset.status) == 0);
  const ListRun gone = runList({"DISPLAY=:9999"});
  EXPECT_EQ(gone.out, "[]\n");
  EXPECT_TRUE(WIFEXITED(gone.status) && WEXITSTATUS(gone.status) == 0);
}

// Catches a capture mode crashing, hanging or writing packets when no PipeWire server
// answers (so there are no process taps): each ends at once with its unsupported-system
// line and its error line (application capture through the fallback, which needs PipeWire).
TEST_F(AppAudioTapLinux, CaptureModesFailCleanlyWithoutProcessTaps) {
  struct Case {
    std::vector<std::string> args;
    std::string last;
  };
  const std::vector<Case> cases = {
      {{"capture", "global"}, "ERROR: Failed to start Global Computer Audio Tap"},
      {{"capture", "device", "some-sink", "3-4"},
       "ERROR: Failed to start Device Output Tap on some-sink"},
      {{"capture", "app", std::to_string(getpid())},
       "ERROR: Failed to start app capture: Cannot connect to the PipeWire server: "},
  };
  // A runtime directory where no PipeWire server listens.
  std::vector<std::string> noServer = env();
  noServer.push_back("XDG_RUNTIME_DIR=" + dir.string());
  noServer.push_back("PIPEWIRE_RUNTIME_DIR=" + dir.string());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1]);
    ChildProcess p(kProgram, c.args, noServer, {"PIPEWIRE_REMOTE"});
    const auto exit = p.waitExit(std::chrono::seconds(10));
    EXPECT_TRUE(WIFEXITED(exit.status) && WEXITSTATUS(exit.status) == 1);
    EXPECT_TRUE(p.stdoutBytes().empty());
    const auto lines = p.lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines.front().text.rfind("UNSUPPORTED_OS: ", 0), 0u) << lines.front().text;
    EXPECT_EQ(lines.back().text.rfind(c.last, 0), 0u) << lines.back().text;
  }
}

}  // namespace
