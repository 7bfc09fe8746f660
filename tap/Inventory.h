// Running audio application inventory: the applications a user can pick as a source, with
// a coarse category, music first, then media, then the rest, by name in the user's locale.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/workspace/Workspace.h"

namespace tiralo::tap {

struct AppInfo {
  int32_t pid = 0;
  std::string name;
  std::string bundleId;
  bool isDaw = false;
  std::string category;  // "music", "media" or "other"
  std::optional<std::string> iconDataUrl;
};

// Bundle identifier -> display name; only membership is used.
extern std::map<std::string, std::string> knownStudioMusicBundles;
extern std::map<std::string, std::string> knownMediaBundles;
void buildKnownBundleTables();

// Null when the application is not listed (not regular, the product's own, the Electron
// shell, the Finder).
std::optional<AppInfo> appInfoFor(const workspace::RunningApplication& app);
std::string classifyApp(const std::string& name, const std::string& bundleId);
// Stable: category rank, then name in the collation of the user's locale.
void sortAppInfos(std::vector<AppInfo>& apps);
// The pretty-printed JSON array, keys in their fixed order, with a final newline.
std::string encodeAppInfos(const std::vector<AppInfo>& apps);

std::optional<std::string> getAppIconDataUrl(const workspace::RunningApplication& app);
// The icon drawn into 32 x 32 and encoded as PNG; empty on failure.
std::vector<uint8_t> iconPng32(const workspace::IconImage& icon);
std::string base64(const std::vector<uint8_t>& bytes);

// Writes the list to standard output.
void listRunningAudioApps(workspace::Workspace& workspace);

}  // namespace tiralo::tap
