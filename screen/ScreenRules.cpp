/*
 * Rules that turn shareable content into capture choices: the display list and its JSON, which
 * display to capture, which applications to exclude and for what reason, and the even, scaled
 * output size.
 */
#include "screen/ScreenRules.h"

#include <algorithm>
#include <cctype>
#include <cmath>

namespace tiralo::screen {

std::vector<DisplayInfo> displayInfos(const std::vector<ScreenDisplay>& displays, uint32_t mainId) {
  std::vector<DisplayInfo> out;
  out.reserve(displays.size());
  for (const auto& d : displays) out.push_back({d.id, d.width, d.height, d.id == mainId});
  return out;
}

// Only numbers and booleans are written, so nothing needs escaping.
std::string displaysJson(const std::vector<DisplayInfo>& infos) {
  std::string s = "[";
  for (size_t i = 0; i < infos.size(); ++i) {
    const auto& d = infos[i];
    if (i) s += ",";
    s += "{\"id\":" + std::to_string(d.id) + ",\"width\":" + std::to_string(d.width) +
         ",\"height\":" + std::to_string(d.height) +
         ",\"isMain\":" + (d.isMain ? "true" : "false") + "}";
  }
  return s + "]";
}

// A requested value is first matched as a display id and then used as a list index. Example: 1
// with ids {69, 70} picks the second display. Otherwise the main display, then the first one; null
// only for an empty list.
const ScreenDisplay* selectDisplay(const std::vector<ScreenDisplay>& displays, uint32_t mainId,
                                   std::optional<uint32_t> requested) {
  if (requested) {
    for (const auto& d : displays)
      if (d.id == *requested) return &d;
    if (*requested < displays.size()) return &displays[*requested];
  }
  for (const auto& d : displays)
    if (d.id == mainId) return &d;
  return displays.empty() ? nullptr : &displays.front();
}

std::string Exclusions::reasonText() const {
  if (reasons.empty()) return "nothing";
  std::string s;
  for (size_t i = 0; i < reasons.size(); ++i) {
    if (i) s += "+";
    s += reasons[i];
  }
  return s;
}

namespace {

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The pid set keeps each application once, and the first rule that finds it supplies its reason,
// so the order pid, bundle-id, window-owner decides the reasons.
void add(Exclusions& ex, const ScreenApplication& app, const char* reason) {
  if (!ex.pids.insert(app.pid).second) return;
  ex.applications.push_back(app);
  ex.reasons.push_back(reason);
}

}  // namespace

Exclusions findExclusions(const ScreenContent& content, std::optional<int32_t> appPid,
                          const std::optional<std::string>& bundleId) {
  Exclusions ex;
  if (appPid) {
    for (const auto& app : content.applications)
      if (app.pid == *appPid) add(ex, app, "pid");
  }
  if (bundleId) {
    const std::string wanted = lower(*bundleId);
    // An empty bundle id is ignored so that it cannot match applications that have none.
    if (!wanted.empty()) {
      for (const auto& app : content.applications)
        if (lower(app.bundleId) == wanted) add(ex, app, "bundle-id");
    }
  }
  // Finds applications through their windows, including owners that are absent from
  // content.applications.
  if (appPid) {
    for (const auto& w : content.windows)
      if (w.owner && w.owner->pid == *appPid) add(ex, *w.owner, "window-owner");
  }
  return ex;
}

namespace {

// Example: 2560 × 0.75 gives 1920, and 1081 becomes 1080. Results below 3, NaN included, become 2.
int evenSide(double source, double scale) {
  double v = std::round(source * scale);  // halves away from zero
  if (!(v >= 3)) v = 2;                   // also a size that is not a number
  if (v > 1 << 30) v = 1 << 30;           // beyond any display
  int64_t n = static_cast<int64_t>(v);
  return static_cast<int>(n - (n % 2));
}

}  // namespace

OutputSize outputSize(const ScreenDisplay& display, std::optional<int64_t> maxWidth,
                      std::optional<int64_t> maxHeight) {
  // With a mode, pixel sizes count; the larger of native and point size is the source.
  const int64_t nativeW = display.hasMode ? display.pixelWidth : display.width;
  const int64_t nativeH = display.hasMode ? display.pixelHeight : display.height;
  const double srcW = static_cast<double>(std::max(nativeW, display.width));
  const double srcH = static_cast<double>(std::max(nativeH, display.height));
  const double limitW = static_cast<double>(maxWidth.value_or(3840));
  const double limitH = static_cast<double>(maxHeight.value_or(2160));
  // The scale never exceeds 1, so there is no upscaling; the tighter limit wins and keeps the
  // aspect ratio. Example: 5120×2880 under the defaults gives scale 0.75 and 3840×2160. A zero or
  // negative limit yields 2×2.
  const double scale = std::min({limitH / srcH, limitW / srcW, 1.0});
  return {evenSide(srcW, scale), evenSide(srcH, scale)};
}

}  // namespace tiralo::screen
