// The decisions of a capture: which display, which applications are left out and why, the
// output picture size, and the list mode's JSON.
#pragma once
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/capture/ScreenCapture.h"

namespace tiralo::screen {

using screencap::ScreenApplication;
using screencap::ScreenContent;
using screencap::ScreenDisplay;

// One display in the list mode.
struct DisplayInfo {
  uint32_t id = 0;
  int64_t width = 0;
  int64_t height = 0;
  bool isMain = false;
};

std::vector<DisplayInfo> displayInfos(const std::vector<ScreenDisplay>& displays, uint32_t mainId);
// A compact JSON array, keys in the order id, width, height, isMain.
std::string displaysJson(const std::vector<DisplayInfo>& infos);

// The display to capture: by identifier, else the identifier read as a 0-based index, else the
// main display, else the first; null when there is none.
const ScreenDisplay* selectDisplay(const std::vector<ScreenDisplay>& displays, uint32_t mainId,
                                   std::optional<uint32_t> requested);

struct Exclusions {
  std::set<int32_t> pids;
  std::vector<ScreenApplication> applications;
  std::vector<std::string> reasons;
  // The reasons joined by "+", or "nothing".
  std::string reasonText() const;
};

// The host application by pid, by bundle identifier (without regard to case) and as the owner of
// windows; each process at most once, with the reason that found it first.
Exclusions findExclusions(const ScreenContent& content, std::optional<int32_t> appPid,
                          const std::optional<std::string>& bundleId);

struct OutputSize {
  int width = 0;
  int height = 0;
};

// The display's pixel size scaled down (never up) to fit the limits (3840 x 2160 by default), each
// side rounded, at least 2 and even.
OutputSize outputSize(const ScreenDisplay& display, std::optional<int64_t> maxWidth,
                      std::optional<int64_t> maxHeight);

}  // namespace tiralo::screen
