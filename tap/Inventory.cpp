/*
 * Builds the list of running applications a user can pick as an audio source and writes it to
 * standard output as JSON. appInfoFor and classifyApp filter and categorise each workspace
 * application; they rely on tables that buildKnownBundleTables must fill first. Each icon is drawn
 * at 32 x 32, PNG-encoded through libpng and wrapped as a base64 data URL. sortAppInfos orders the
 * list with an ICU collator for the user's locale, and encodeAppInfos serialises it with
 * nlohmann::ordered_json.
 */
#include "tap/Inventory.h"

#include <png.h>
#include <unicode/ucol.h>
#include <unicode/uloc.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>

#include "tap/Text.h"

namespace tiralo::tap {

// Empty until buildKnownBundleTables runs; until then classifyApp decides by name and bundle
// substrings alone.
std::map<std::string, std::string> knownStudioMusicBundles;
std::map<std::string, std::string> knownMediaBundles;

// Assigns both tables wholesale, so calling it again resets them to these entries.
void buildKnownBundleTables() {
  knownStudioMusicBundles = {
      {"com.apple.logic10", "Logic Pro"},
      {"com.ableton.live", "Ableton Live"},
      {"com.avid.ProTools", "Pro Tools"},
      {"com.image-line.flstudio", "FL Studio"},
      {"com.steinberg.cubase", "Cubase"},
      {"com.presonus.studioone", "Studio One"},
      {"com.cockos.reaper", "Reaper"},
      {"com.bitwig.studio", "Bitwig Studio"},
      {"com.spotify.client", "Spotify"},
      {"com.apple.Music", "Apple Music"},
      {"com.apple.garageband10", "GarageBand"},
      {"com.apple.mainstage3", "MainStage"},
      {"com.tidal.desktop", "TIDAL"},
      // The same applications on Linux: Flatpak application IDs, then the desktop entry
      // names their packages install.
      {"com.bitwig.BitwigStudio", "Bitwig Studio"},
      {"fm.reaper.Reaper", "Reaper"},
      {"com.spotify.Client", "Spotify"},
      {"com.mastermindzh.tidal-hifi", "TIDAL"},
      {"cockos-reaper", "Reaper"},
      {"bitwig-studio", "Bitwig Studio"},
      {"spotify", "Spotify"},
      {"tidal-hifi", "TIDAL"},
  };
  knownMediaBundles = {
      {"com.apple.Safari", "Safari"},
      {"com.google.Chrome", "Google Chrome"},
      {"company.thebrowser.Browser", "Arc"},
      {"org.mozilla.firefox", "Firefox"},
      {"com.brave.Browser", "Brave Browser"},
      {"com.microsoft.edgemac", "Microsoft Edge"},
      {"com.apple.quicktimeplayerX", "QuickTime Player"},
      {"org.videolan.vlc", "VLC"},
      {"com.colliderli.iina", "IINA"},
      // Linux: Flatpak application IDs (Firefox, Chrome and Brave share theirs with macOS),
      // then the desktop entry names of the Debian packages and vendor packages.
      {"com.microsoft.Edge", "Microsoft Edge"},
      {"org.videolan.VLC", "VLC"},
      {"org.chromium.Chromium", "Chromium"},
      {"firefox", "Firefox"},
      {"firefox-esr", "Firefox ESR"},
      {"chromium", "Chromium"},
      {"google-chrome", "Google Chrome"},
      {"brave-browser", "Brave Browser"},
      {"microsoft-edge", "Microsoft Edge"},
      {"vlc", "VLC"},
  };
}

namespace {

bool has(const std::string& s, const char* word) { return s.find(word) != std::string::npos; }

bool hasAny(const std::string& s, std::initializer_list<const char*> words) {
  for (const char* w : words)
    if (has(s, w)) return true;
  return false;
}

// Any category other than music and media ranks 2, after both.
int categoryRank(const std::string& c) { return c == "music" ? 0 : c == "media" ? 1 : 2; }

// The collation locale as POSIX picks it: LC_ALL, then LC_COLLATE, then LANG; the codeset
// and modifier go ("de_DE.UTF-8@euro" -> "de_DE").
std::string userCollationLocale() {
  // The first variable that is set and non-empty wins. "C" and "POSIX" map to ICU's en_US_POSIX,
  // so "C.UTF-8" does too once its codeset is cut.
  for (const char* var : {"LC_ALL", "LC_COLLATE", "LANG"}) {
    const char* v = std::getenv(var);
    if (v && *v) {
      std::string s(v);
      s = s.substr(0, s.find_first_of(".@"));
      return s == "C" || s == "POSIX" ? std::string("en_US_POSIX") : s;
    }
  }
  return "en_US_POSIX";
}

}  // namespace

// The table lookups use the bundle identifier exactly as given, case included. Every other test is
// a substring test on the lowercased name n or bundle identifier b. All music tests run before the
// media ones, so a name containing both "spotify" and "chrome" is classed music. A bundle
// identifier containing "music" counts unless it also contains "amazon".
std::string classifyApp(const std::string& name, const std::string& bundleId) {
  const std::string n = lowercased(name), b = lowercased(bundleId);
  if (knownStudioMusicBundles.count(bundleId)) return "music";
  if (hasAny(n, {"logic", "ableton", "pro tools", "reaper", "fl studio", "cubase", "studio one",
                 "bitwig"}))
    return "music";
  if (has(n, "garageband")) return "music";
  if (has(n, "spotify")) return "music";
  // Only the exact name "music" counts here, not names that merely contain it.
  if (n == "music") return "music";
  if (has(b, "music") && !has(b, "amazon")) return "music";
  if (hasAny(n, {"tidal", "soundtrap", "mainstage"})) return "music";
  if (knownMediaBundles.count(bundleId)) return "media";
  if (hasAny(n, {"safari", "chrome", "arc", "firefox", "brave", "edge", "quicktime", "vlc", "iina",
                 "youtube"}))
    return "media";
  if (has(n, "podcast")) return "media";
  return "other";
}

std::optional<AppInfo> appInfoFor(const workspace::RunningApplication& app) {
  // Only applications with the regular activation policy are listed.
  if (app.activationPolicy != workspace::ActivationPolicy::Regular) return std::nullopt;
  AppInfo info;
  info.pid = app.processIdentifier;
  // A missing name becomes "Application", and the entry is then classified and sorted under that
  // name.
  info.name = app.localizedName.value_or("Application");
  info.bundleId = app.bundleIdentifier.value_or("");
  const std::string n = lowercased(info.name), b = lowercased(info.bundleId);
  // Both the name and the bundle identifier are checked for the product words, so the product's
  // own processes are never offered as a source.
  if (hasAny(n, {"tiralo", "sollavent"}) || hasAny(b, {"tiralo", "sollavent"})) return std::nullopt;
  if (n == "electron" || b == "com.github.electron") return std::nullopt;
  if (n == "finder" || b == "com.apple.finder") return std::nullopt;
  info.category = classifyApp(info.name, info.bundleId);
  // isDaw simply mirrors the music category, so players such as Spotify are flagged too.
  info.isDaw = info.category == "music";
  return info;
}

void sortAppInfos(std::vector<AppInfo>& apps) {
  UErrorCode status = U_ZERO_ERROR;
  const std::string locale = userCollationLocale();
  std::unique_ptr<UCollator, void (*)(UCollator*)> collator(ucol_open(locale.c_str(), &status),
                                                            ucol_close);
  // If ICU cannot open a collator for the locale, the comparison falls back to the byte order of
  // the UTF-8 names.
  if (U_FAILURE(status)) collator.reset();
  auto less = [&](const std::string& a, const std::string& b) {
    if (!collator) return a < b;
    UErrorCode s = U_ZERO_ERROR;
    // Only a strict UCOL_LESS counts as less, so names the collator ranks equal keep their
    // workspace order under stable_sort.
    return ucol_strcollUTF8(collator.get(), a.data(), int32_t(a.size()), b.data(),
                            int32_t(b.size()), &s) == UCOL_LESS;
  };
  std::stable_sort(apps.begin(), apps.end(), [&](const AppInfo& x, const AppInfo& y) {
    const int rx = categoryRank(x.category), ry = categoryRank(y.category);
    if (rx != ry) return rx < ry;
    return less(x.name, y.name);
  });
}

std::string encodeAppInfos(const std::vector<AppInfo>& apps) {
  // ordered_json keeps keys in insertion order. When there is no icon, the iconDataUrl key is left
  // out rather than written as null.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& a : apps) {
    nlohmann::ordered_json o;
    o["pid"] = a.pid;
    o["name"] = a.name;
    o["bundleId"] = a.bundleId;
    o["isDaw"] = a.isDaw;
    o["category"] = a.category;
    if (a.iconDataUrl) o["iconDataUrl"] = *a.iconDataUrl;
    list.push_back(std::move(o));
  }
  // Names from outside may hold invalid UTF-8: replace it rather than fail the whole list.
  return list.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

// Standard padded base64. Each full three-byte group becomes four characters. One trailing byte
// gives two characters plus "=="; two trailing bytes give three plus "=". Example: the single byte
// 0x4D gives v = 0x4D0000 and indices 19 and 16, so "TQ==". The reserve is exact: 4 bytes reserve
// (4 + 2) / 3 * 4 = 8.
std::string base64(const std::vector<uint8_t>& bytes) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const uint32_t v = (uint32_t(bytes[i]) << 16) | (uint32_t(bytes[i + 1]) << 8) | bytes[i + 2];
    for (int k = 18; k >= 0; k -= 6) out += alphabet[(v >> k) & 63];
  }
  if (i < bytes.size()) {
    uint32_t v = uint32_t(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= uint32_t(bytes[i + 1]) << 8;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? alphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

namespace {

// Area-average resampling in premultiplied alpha, so a transparent pixel's colour does not
// bleed into its neighbours.
std::vector<uint8_t> draw32(const workspace::IconImage& icon) {
  // Each output pixel covers the source rectangle [x*sx, (x+1)*sx) by [y*sy, (y+1)*sy), and each
  // source pixel is weighted by its overlap area. Example: a 64 x 64 icon gives sx = 2, so output
  // (0,0) averages source pixels (0..1, 0..1), each with weight 1, area 4. When upscaling, sx < 1,
  // so an output pixel lies within one source pixel and copies it.
  constexpr uint32_t kSize = 32;
  std::vector<uint8_t> out(kSize * kSize * 4, 0);
  const double sx = double(icon.width) / kSize, sy = double(icon.height) / kSize;
  for (uint32_t y = 0; y < kSize; ++y)
    for (uint32_t x = 0; x < kSize; ++x) {
      const double x0 = x * sx, x1 = (x + 1) * sx, y0 = y * sy, y1 = (y + 1) * sy;
      double acc[4] = {0, 0, 0, 0}, area = 0;
      for (uint32_t py = uint32_t(y0); py < icon.height && py < y1; ++py)
        for (uint32_t px = uint32_t(x0); px < icon.width && px < x1; ++px) {
          const double w = (std::min<double>(px + 1, x1) - std::max<double>(px, x0)) *
                           (std::min<double>(py + 1, y1) - std::max<double>(py, y0));
          if (w <= 0) continue;
          const uint8_t* p = &icon.rgba[(size_t(py) * icon.width + px) * 4];
          const double a = p[3] / 255.0;
          // Colour is weighted by alpha, so a transparent pixel adds to area but not to colour.
          for (int c = 0; c < 3; ++c) acc[c] += w * p[c] * a;
          acc[3] += w * p[3];
          area += w;
        }
      // An output pixel with no overlapping source area stays transparent black.
      if (area <= 0) continue;
      uint8_t* o = &out[(size_t(y) * kSize + x) * 4];
      const double alpha = acc[3] / area;
      o[3] = uint8_t(std::clamp(alpha + 0.5, 0.0, 255.0));
      // Dividing the premultiplied average by the average alpha fraction restores straight colour.
      // Example: half opaque red 255 and half transparent, over area 1, give acc[0] = 127.5 and
      // alpha = 127.5. Red is then 127.5 / 1 / 0.5 = 255 and alpha rounds to 128. Zero average
      // alpha gives colour 0.
      for (int c = 0; c < 3; ++c)
        o[c] =
            alpha > 0 ? uint8_t(std::clamp(acc[c] / area / (alpha / 255.0) + 0.5, 0.0, 255.0)) : 0;
    }
  return out;
}

// libpng write callback. The io pointer set by png_set_write_fn is the output vector, and each
// chunk is appended to it.
void pngWrite(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + length);
}

// Nothing is buffered outside the vector, so a flush has nothing to do.
void pngFlush(png_structp) {}

}  // namespace

std::vector<uint8_t> iconPng32(const workspace::IconImage& icon) {
  // An empty image, or a pixel buffer whose size is not width*height*4 bytes, yields an empty
  // result before libpng is involved.
  if (icon.width == 0 || icon.height == 0 ||
      icon.rgba.size() != size_t(icon.width) * icon.height * 4)
    return {};
  std::vector<uint8_t> pixels = draw32(icon);
  std::vector<uint8_t> out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (!png) return {};
  png_infop info = png_create_info_struct(png);
  // libpng reports errors by longjmp back to this setjmp. That path frees whichever structs exist
  // and returns empty.
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, info ? &info : nullptr);
    return {};
  }
  png_set_write_fn(png, &out, pngWrite, pngFlush);
  png_set_IHDR(png, info, 32, 32, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  // Each row is 32 pixels of 4 bytes, so rows start 128 bytes apart in the drawn buffer.
  for (uint32_t y = 0; y < 32; ++y) png_write_row(png, &pixels[size_t(y) * 32 * 4]);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

std::optional<std::string> getAppIconDataUrl(const workspace::RunningApplication& app) {
  // No icon, or one that iconPng32 rejects, gives nullopt, so that application's JSON entry has no
  // iconDataUrl key.
  if (!app.icon) return std::nullopt;
  const std::vector<uint8_t> png = iconPng32(*app.icon);
  if (png.empty()) return std::nullopt;
  return "data:image/png;base64," + base64(png);
}

// Filters, attaches icons, sorts and encodes, then flushes standard output so the list is not left
// in the stdio buffer.
void listRunningAudioApps(workspace::Workspace& workspace) {
  std::vector<AppInfo> apps;
  for (const auto& app : workspace.runningApplications()) {
    auto info = appInfoFor(app);
    if (!info) continue;
    info->iconDataUrl = getAppIconDataUrl(app);
    apps.push_back(std::move(*info));
  }
  sortAppInfos(apps);
  const std::string text = encodeAppInfos(apps);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace tiralo::tap
