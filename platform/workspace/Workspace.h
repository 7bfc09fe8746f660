// The workspace: the user's running applications, as the desktop lists them.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tiralo::workspace {

enum class ActivationPolicy { Regular, Accessory, Prohibited };

// Straight (not premultiplied) 8-bit RGBA, rows top to bottom.
struct IconImage {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> rgba;
};

struct RunningApplication {
  int32_t processIdentifier = 0;
  ActivationPolicy activationPolicy = ActivationPolicy::Regular;
  std::optional<std::string> localizedName;
  std::optional<std::string> bundleIdentifier;
  std::optional<IconImage> icon;
};

class Workspace {
 public:
  virtual ~Workspace() = default;
  // A snapshot, in the workspace's order. Any thread.
  virtual std::vector<RunningApplication> runningApplications() = 0;
};

}  // namespace tiralo::workspace
