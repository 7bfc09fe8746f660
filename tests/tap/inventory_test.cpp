#include "tap/Inventory.h"

#include <gtest/gtest.h>
#include <png.h>
#include <stdlib.h>

#include <utility>

using namespace tiralo;
using namespace tiralo::tap;
using workspace::ActivationPolicy;
using workspace::RunningApplication;

namespace {

RunningApplication app(int32_t pid, std::optional<std::string> name,
                       std::optional<std::string> bundle = std::nullopt,
                       ActivationPolicy policy = ActivationPolicy::Regular) {
  RunningApplication a;
  a.processIdentifier = pid;
  a.localizedName = std::move(name);
  a.bundleIdentifier = std::move(bundle);
  a.activationPolicy = policy;
  return a;
}

AppInfo info(const char* name, const char* category) {
  AppInfo a;
  a.name = name;
  a.category = category;
  return a;
}

std::vector<std::string> names(const std::vector<AppInfo>& apps) {
  std::vector<std::string> out;
  for (const auto& a : apps) out.push_back(a.name);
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

class Inventory : public ::testing::Test {
 protected:
  void SetUp() override { buildKnownBundleTables(); }
};

}  // namespace

// Catches rule order and substring tests of the classification, including the traps the
// rules contain (amazon music, "arc" and "edge" inside words).
TEST_F(Inventory, ClassificationTable) {
  struct Case {
    const char* name;
    const char* bundle;
    const char* category;
  } cases[] = {
      {"Whatever", "com.ableton.live", "music"},
      {"Spotify", "", "music"},
      {"X", "com.spotify.client", "music"},
      {"GarageBand", "", "music"},
      {"Music", "", "music"},
      {"Music Box", "", "other"},
      {"Bitwig Studio 5", "", "music"},
      {"Thing", "com.example.musicplayer", "music"},
      {"Amazon Music", "com.amazon.music", "other"},
      {"Soundtrap", "", "music"},
      {"Safari", "com.apple.Safari", "media"},
      {"X", "com.apple.safari", "other"},
      {"Search Tool", "", "media"},
      {"Knowledge Base", "", "media"},
      {"YouTube Music Desktop", "com.yt", "media"},
      {"Podcasts", "com.apple.podcasts", "media"},
      {"Terminal", "com.apple.Terminal", "other"},
      {"VLC media player", "", "media"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(classifyApp(c.name, c.bundle), c.category) << c.name << " / " << c.bundle;
}

// Catches a Linux build of a known application (its Flatpak ID or its package's desktop
// entry) classified differently from the macOS build, and a Linux entry that replaced one.
TEST_F(Inventory, LinuxIdentifiersClassifyLikeTheirMacCounterparts) {
  const std::pair<const char*, const char*> pairs[] = {
      {"com.spotify.Client", "com.spotify.client"},
      {"spotify", "com.spotify.client"},
      {"com.bitwig.BitwigStudio", "com.bitwig.studio"},
      {"bitwig-studio", "com.bitwig.studio"},
      {"fm.reaper.Reaper", "com.cockos.reaper"},
      {"cockos-reaper", "com.cockos.reaper"},
      {"com.mastermindzh.tidal-hifi", "com.tidal.desktop"},
      {"org.mozilla.firefox", "org.mozilla.firefox"},
      {"firefox-esr", "org.mozilla.firefox"},
      {"com.google.Chrome", "com.google.Chrome"},
      {"google-chrome", "com.google.Chrome"},
      {"org.chromium.Chromium", "com.google.Chrome"},
      {"com.brave.Browser", "com.brave.Browser"},
      {"com.microsoft.Edge", "com.microsoft.edgemac"},
      {"org.videolan.VLC", "org.videolan.vlc"},
      {"vlc", "org.videolan.vlc"},
  };
  // A neutral name, so only the bundle tables can decide.
  for (const auto& [onLinux, mac] : pairs) {
    EXPECT_EQ(classifyApp("X", onLinux), classifyApp("X", mac)) << onLinux;
    EXPECT_NE(classifyApp("X", mac), "other") << mac;
  }
  // Every macOS entry is still there.
  for (const char* id :
       {"com.apple.logic10", "com.ableton.live", "com.avid.ProTools", "com.image-line.flstudio",
        "com.steinberg.cubase", "com.presonus.studioone", "com.apple.Music",
        "com.apple.garageband10", "com.apple.mainstage3"})
    EXPECT_EQ(knownStudioMusicBundles.count(id), 1u) << id;
  for (const char* id : {"com.apple.Safari", "company.thebrowser.Browser",
                         "com.apple.quicktimeplayerX", "com.colliderli.iina"})
    EXPECT_EQ(knownMediaBundles.count(id), 1u) << id;
}

// Catches listing what must be hidden: non-regular apps, the product's own, Electron, Finder;
// and the defaults of a nameless application.
TEST_F(Inventory, FilterAndDefaultsTable) {
  EXPECT_FALSE(appInfoFor(app(1, "Spotify", "com.spotify.client", ActivationPolicy::Accessory)));
  EXPECT_FALSE(appInfoFor(app(1, "Daemon", "", ActivationPolicy::Prohibited)));
  EXPECT_FALSE(appInfoFor(app(1, "TIRALO Beta")));
  EXPECT_FALSE(appInfoFor(app(1, "Helper", "com.SollaVent.helper")));
  EXPECT_FALSE(appInfoFor(app(1, "Electron")));
  EXPECT_FALSE(appInfoFor(app(1, "X", "com.github.electron")));
  EXPECT_FALSE(appInfoFor(app(1, "Finder")));
  EXPECT_FALSE(appInfoFor(app(1, "X", "com.apple.finder")));
  EXPECT_TRUE(appInfoFor(app(1, "Electron Fiddle")));
  auto unnamed = appInfoFor(app(7, std::nullopt));
  ASSERT_TRUE(unnamed);
  EXPECT_EQ(unnamed->name, "Application");
  EXPECT_EQ(unnamed->bundleId, "");
  EXPECT_EQ(unnamed->category, "other");
  auto daw = appInfoFor(app(8, "Logic Pro", "com.apple.logic10"));
  ASSERT_TRUE(daw);
  EXPECT_TRUE(daw->isDaw);
  EXPECT_FALSE(appInfoFor(app(9, "Safari", "com.apple.Safari"))->isDaw);
}

// Catches the group order, a sort that is not stable, and a sort that ignores the user's
// locale (Swedish puts Ö after Z, German next to O).
TEST_F(Inventory, OrderingByCategoryThenLocaleName) {
  std::vector<AppInfo> apps = {info("zeta", "other"),   info("Safari", "media"),
                               info("Reaper", "music"), info("Ableton", "music"),
                               info("alpha", "other"),  info("Twin", "media"),
                               info("Twin", "media")};
  apps[5].pid = 1;
  apps[6].pid = 2;
  setenv("LC_ALL", "en_US.UTF-8", 1);
  sortAppInfos(apps);
  EXPECT_EQ(names(apps), (std::vector<std::string>{"Ableton", "Reaper", "Safari", "Twin", "Twin",
                                                   "alpha", "zeta"}));
  EXPECT_EQ(apps[3].pid, 1);  // equal names keep their workspace order
  std::vector<AppInfo> words = {info("\xc3\x96ga", "other"), info("Zebra", "other"),
                                info("Oboe", "other"), info("Pan", "other")};
  setenv("LC_ALL", "sv_SE.UTF-8", 1);
  sortAppInfos(words);
  EXPECT_EQ(names(words), (std::vector<std::string>{"Oboe", "Pan", "Zebra", "\xc3\x96ga"}));
  setenv("LC_ALL", "de_DE.UTF-8", 1);
  sortAppInfos(words);
  EXPECT_EQ(names(words), (std::vector<std::string>{"Oboe", "\xc3\x96ga", "Pan", "Zebra"}));
  unsetenv("LC_ALL");
}

// Catches key order, key spelling, the omitted icon key and JSON escaping.
TEST_F(Inventory, JsonDocument) {
  AppInfo a = info("Band \"Live\"", "music");
  a.pid = 42;
  a.bundleId = "com.x";
  a.isDaw = true;
  a.iconDataUrl = "data:image/png;base64,AA==";
  AppInfo b = info("B", "other");
  b.pid = -1;
  EXPECT_EQ(encodeAppInfos({a, b}),
            "[\n"
            "  {\n"
            "    \"pid\": 42,\n"
            "    \"name\": \"Band \\\"Live\\\"\",\n"
            "    \"bundleId\": \"com.x\",\n"
            "    \"isDaw\": true,\n"
            "    \"category\": \"music\",\n"
            "    \"iconDataUrl\": \"data:image/png;base64,AA==\"\n"
            "  },\n"
            "  {\n"
            "    \"pid\": -1,\n"
            "    \"name\": \"B\",\n"
            "    \"bundleId\": \"\",\n"
            "    \"isDaw\": false,\n"
            "    \"category\": \"other\"\n"
            "  }\n"
            "]\n");
  EXPECT_EQ(encodeAppInfos({}), "[]\n");
}

// Catches Base64 padding errors.
TEST_F(Inventory, Base64Table) {
  EXPECT_EQ(base64({}), "");
  EXPECT_EQ(base64({'f'}), "Zg==");
  EXPECT_EQ(base64({'f', 'o'}), "Zm8=");
  EXPECT_EQ(base64({'f', 'o', 'o'}), "Zm9v");
  EXPECT_EQ(base64({0xff, 0xfe, 0xfd, 0xfc}), "//79/A==");
}

// Catches an icon that is not a 32 x 32 PNG, scaled with its halves mixed up, or that
// bleeds colour from transparent pixels.
TEST_F(Inventory, IconIs32PixelPng) {
  workspace::IconImage icon;
  icon.width = 128;
  icon.height = 64;
  icon.rgba.resize(128 * 64 * 4);
  for (uint32_t y = 0; y < 64; ++y)
    for (uint32_t x = 0; x < 128; ++x) {
      uint8_t* p = &icon.rgba[(y * 128 + x) * 4];
      if (y < 32) {
        p[0] = 255, p[1] = 0, p[2] = 0, p[3] = 255;  // opaque red
      } else if (x % 2) {
        p[0] = 0, p[1] = 0, p[2] = 255, p[3] = 255;  // opaque blue
      } else {
        p[0] = 0, p[1] = 255, p[2] = 0, p[3] = 0;  // transparent green
      }
    }
  uint32_t w = 0, h = 0;
  auto rgba = decodePng(iconPng32(icon), w, h);
  ASSERT_EQ(rgba.size(), 32u * 32u * 4u);
  EXPECT_EQ(w, 32u);
  EXPECT_EQ(h, 32u);
  const uint8_t* top = &rgba[(5 * 32 + 5) * 4];
  EXPECT_EQ(std::vector<uint8_t>(top, top + 4), (std::vector<uint8_t>{255, 0, 0, 255}));
  const uint8_t* bottom = &rgba[(25 * 32 + 5) * 4];
  EXPECT_EQ(std::vector<uint8_t>(bottom, bottom + 4), (std::vector<uint8_t>{0, 0, 255, 128}));
  auto url = getAppIconDataUrl([&] {
    auto a = app(1, "X");
    a.icon = icon;
    return a;
  }());
  ASSERT_TRUE(url);
  EXPECT_EQ(url->rfind("data:image/png;base64,iVBORw0KGgo", 0), 0u);
  EXPECT_FALSE(getAppIconDataUrl(app(1, "X")));
  workspace::IconImage broken;
  broken.width = 4;
  broken.height = 4;
  auto b = app(1, "X");
  b.icon = broken;
  EXPECT_FALSE(getAppIconDataUrl(b));  // pixel data missing
}
