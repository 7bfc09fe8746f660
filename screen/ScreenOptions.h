// The command line of tiralo-screen-capture: the mode, and the capture options with their quirks
// (values that do not read leave an option unset, bare numbers choose a display, later options
// override earlier ones).
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tiralo::screen {

enum class Mode { list, capture, usage };

struct CaptureOptions {
  std::optional<uint32_t> displayId;
  std::optional<int32_t> appPid;
  std::optional<std::string> bundleId;
  int64_t fps = 15;
  std::optional<int64_t> maxWidth;
  std::optional<int64_t> maxHeight;
};

struct CommandLine {
  Mode mode = Mode::usage;
  CaptureOptions options;
};

// args[0] is the program name.
CommandLine parseCommandLine(const std::vector<std::string>& args);

// Strict decimal readers: an optional sign ('+' only for unsigned), digits, nothing else, in range.
std::optional<uint32_t> readUInt32(const std::string& text);
std::optional<int32_t> readInt32(const std::string& text);
std::optional<int64_t> readInt64(const std::string& text);

extern const char* const kUsageText;

}  // namespace tiralo::screen
