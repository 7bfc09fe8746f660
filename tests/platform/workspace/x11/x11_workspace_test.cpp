// The X11 workspace against a private Xvfb with real client processes: the order it lists
// applications in and how it merges several windows of one process.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/workspace/x11/X11Workspace.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/XvfbSession.h"

namespace {

using tiralo::testing::ChildProcess;
using tiralo::testing::XvfbSession;
using tiralo::workspace::ActivationPolicy;
using tiralo::workspace::X11Workspace;

std::unique_ptr<ChildProcess> startApp(const std::vector<std::string>& args) {
  auto app = std::make_unique<ChildProcess>(TIRALO_X11_TEST_APP, args);
  const bool ready = app->waitForStdout(
      [](const std::vector<uint8_t>& out) { return out.size() >= 6; }, std::chrono::seconds(10));
  EXPECT_TRUE(ready) << "x11-test-app did not map its window: " << app->stderrText();
  return app;
}

std::vector<int32_t> pids(X11Workspace& ws) {
  std::vector<int32_t> out;
  for (const auto& a : ws.runningApplications()) out.push_back(a.processIdentifier);
  return out;
}

// Catches the window manager's client list being ignored (or its order lost), and the
// stacking-order fallback not used when there is no client list.
TEST(X11Workspace, ClientListOrderElseStackingOrder) {
  XvfbSession x;
  ASSERT_TRUE(x.ok()) << x.error();
  X11Workspace ws;
  auto a = startApp({"--name", "A"});
  auto b = startApp({"--name", "B"});
  auto c = startApp({"--name", "C"});
  // No window manager yet: bottom to top, as mapped.
  EXPECT_EQ(pids(ws), (std::vector<int32_t>{a->pid(), b->pid(), c->pid()}));
  // A "window manager" lists only the windows it manages, in its own order.
  auto managedFirst = startApp({"--name", "D", "--client-list-root"});
  auto managedSecond = startApp({"--name", "E", "--client-list-root"});
  EXPECT_EQ(pids(ws), (std::vector<int32_t>{managedFirst->pid(), managedSecond->pid()}));
}

// Catches one process listed twice, or a process whose first window is a panel staying
// non-regular (and named after the panel) although it also has a normal window.
TEST(X11Workspace, OneEntryPerProcessRegularWindowWins) {
  XvfbSession x;
  ASSERT_TRUE(x.ok()) << x.error();
  auto owner = startApp({"--no-window"});
  const std::string pid = std::to_string(owner->pid());
  auto panel = startApp({"--name", "Panel", "--type", "dock", "--pid", pid});
  auto main = startApp({"--name", "Real Name", "--class", "real.Real", "--pid", pid});
  auto tray = startApp({"--name", "Tray", "--skip-taskbar", "--pid", pid});
  X11Workspace ws;
  const auto apps = ws.runningApplications();
  ASSERT_EQ(apps.size(), 1u);
  EXPECT_EQ(apps[0].processIdentifier, owner->pid());
  EXPECT_EQ(apps[0].activationPolicy, ActivationPolicy::Regular);
  EXPECT_EQ(apps[0].localizedName, "Real Name");
}

// Catches a filter that averages in fully transparent pixels (dark fringes) or a wrong
// footprint when scaling down by a non-integer factor.
TEST(X11Workspace, IconScalingIgnoresTransparentColour) {
  // 48x48: left half opaque white, right half transparent black.
  std::vector<uint32_t> argb(48 * 48);
  for (uint32_t y = 0; y < 48; ++y)
    for (uint32_t x = 0; x < 48; ++x) argb[y * 48 + x] = x < 24 ? 0xffffffffu : 0x00000000u;
  const auto icon = tiralo::workspace::scaleIcon(argb.data(), 48, 48, 32);
  ASSERT_EQ(icon.rgba.size(), 32u * 32 * 4);
  auto px = [&](uint32_t x, uint32_t y, int c) { return icon.rgba[(y * 32 + x) * 4 + c]; };
  EXPECT_EQ(px(0, 5, 3), 255);
  EXPECT_EQ(px(31, 5, 3), 0);
  // Pixel 15 covers source 22.5..24: all opaque; pixel 16 covers 24..25.5: all clear.
  EXPECT_EQ(px(15, 5, 3), 255);
  EXPECT_EQ(px(16, 5, 3), 0);
  // Not darkened by the transparent neighbours.
  EXPECT_EQ(px(15, 5, 0), 255);
}

// Catches a sandboxed application (its own PID namespace, as Flatpak runs it) listed under
// the PID its namespace gives it, which names another process here (_NET_WM_PID 1).
TEST(X11Workspace, SandboxedApplicationListedUnderItsRealPid) {
  XvfbSession x;
  ASSERT_TRUE(x.ok()) << x.error();
  ChildProcess launcher("/usr/bin/unshare", {"-Urpf", "--kill-child", "--mount-proc",
                                             TIRALO_X11_TEST_APP, "--name", "Sandboxed"});
  ASSERT_TRUE(launcher.waitForStdout(
      [](const std::vector<uint8_t>& out) { return out.size() >= 6; }, std::chrono::seconds(10)))
      << "the sandboxed application did not come up: " << launcher.stderrText();
  std::ifstream children("/proc/" + std::to_string(launcher.pid()) + "/task/" +
                         std::to_string(launcher.pid()) + "/children");
  pid_t real = 0;
  children >> real;
  ASSERT_GT(real, 1);
  X11Workspace ws;
  const auto apps = ws.runningApplications();
  ASSERT_EQ(apps.size(), 1u);
  EXPECT_EQ(apps[0].processIdentifier, real);
  EXPECT_EQ(apps[0].localizedName, "Sandboxed");
}

// Catches a sandboxed application named by its window class instead of its Flatpak ID, a
// scope name cut at a dash inside the ID, and a process outside Flatpak given an ID.
TEST(X11Workspace, FlatpakAppIdTable) {
  namespace fs = std::filesystem;
  const fs::path proc = fs::temp_directory_path() / ("tiralo-proc-" + std::to_string(getpid()));
  struct Case {
    int32_t pid;
    std::string flatpakInfo, cgroup, want;
  } cases[] = {
      {10, "[Instance]\nname=wrong\n[Application]\nname=com.spotify.Client\nruntime=r\n",
       "0::/user.slice/app.slice/app-flatpak-com.other.App-1.scope\n", "com.spotify.Client"},
      {11, "",
       "0::/user.slice/user@1000.service/app.slice/"
       "app-flatpak-com.mastermindzh.tidal-hifi-4242.scope\n",
       "com.mastermindzh.tidal-hifi"},
      {12, "",
       "0::/user.slice/user@1000.service/app.slice/app-org.gnome.Terminal.slice/"
       "vte-spawn-1.scope\n",
       ""},
      {13, "", "0::/app.slice/app-flatpak-broken.scope\n", ""},
      {14, "", "", ""},
  };
  for (const auto& c : cases) {
    const fs::path dir = proc / std::to_string(c.pid);
    fs::create_directories(dir / "root");
    if (!c.flatpakInfo.empty()) std::ofstream(dir / "root" / ".flatpak-info") << c.flatpakInfo;
    if (!c.cgroup.empty()) std::ofstream(dir / "cgroup") << c.cgroup;
    EXPECT_EQ(tiralo::workspace::flatpakAppIdFor(c.pid, proc.string()), c.want) << c.pid;
  }
  EXPECT_EQ(tiralo::workspace::flatpakAppIdFor(99, proc.string()), "");
  fs::remove_all(proc);
  // This test process runs outside any sandbox.
  EXPECT_EQ(tiralo::workspace::flatpakAppIdFor(getpid()), "");
}

}  // namespace
