/*
 * Reads the command line: strict decimal readers built on readMagnitude, and parseCommandLine,
 * which chooses the mode and fills CaptureOptions. A value that fails to read leaves its option
 * unset, except fps, which falls back to 15.
 */
#include "screen/ScreenOptions.h"

#include <limits>

namespace tiralo::screen {

const char* const kUsageText =
    "Usage:\n"
    "  tiralo-screen-capture list-displays\n"
    "  tiralo-screen-capture capture-display [--display <id>] --app-pid <pid> [--fps <15|30>] "
    "[--width <w>] [--height <h>]\n";

namespace {

// Reads [sign]digits into a magnitude no larger than limit; false on anything else.
bool readMagnitude(const std::string& text, bool allowMinus, bool& negative, uint64_t limit,
                   uint64_t& out) {
  size_t i = 0;
  negative = false;
  if (i < text.size() && (text[i] == '+' || (allowMinus && text[i] == '-'))) {
    negative = text[i] == '-';
    ++i;
  }
  // An empty string or a lone sign fails.
  if (i == text.size()) return false;
  uint64_t v = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return false;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Rejects before v*10+d could pass limit. For example, with limit 4294967295 and v =
    // 429496729, d = 6 is refused because (limit-6)/10 = 429496728, while d = 5 is accepted.
    if (v > (limit - d) / 10) return false;
    v = v * 10 + d;
  }
  out = v;
  return true;
}

template <typename T>
std::optional<T> readSigned(const std::string& text) {
  bool negative;
  uint64_t mag;
  // Limit is max+1 so that the most negative value's magnitude fits; the next line refuses it when
  // there is no minus sign.
  const uint64_t limit = static_cast<uint64_t>(std::numeric_limits<T>::max()) + 1;
  if (!readMagnitude(text, true, negative, limit, mag)) return std::nullopt;
  if (!negative && mag == limit) return std::nullopt;
  // Built as -(mag-1)-1 so that 2^63 is never negated as int64. For example, "-2147483648" gives
  // -2147483647-1.
  if (negative) return static_cast<T>(-static_cast<int64_t>(mag - 1) - 1);
  return static_cast<T>(mag);
}

}  // namespace

std::optional<uint32_t> readUInt32(const std::string& text) {
  bool negative;
  uint64_t mag;
  if (!readMagnitude(text, false, negative, std::numeric_limits<uint32_t>::max(), mag))
    return std::nullopt;
  return static_cast<uint32_t>(mag);
}

std::optional<int32_t> readInt32(const std::string& text) { return readSigned<int32_t>(text); }
std::optional<int64_t> readInt64(const std::string& text) { return readSigned<int64_t>(text); }

CommandLine parseCommandLine(const std::vector<std::string>& args) {
  CommandLine cl;
  // The list test looks at every argument, the program name included, before anything else.
  for (const auto& a : args) {
    // Any argument equal to "list" selects list mode, even one that is the value of an option.
    if (a == "list" || a == "list-displays") {
      cl.mode = Mode::list;
      return cl;
    }
  }
  if (args.size() < 2 || (args[1] != "capture-display" && args[1] != "capture")) {
    cl.mode = Mode::usage;
    return cl;
  }
  cl.mode = Mode::capture;
  CaptureOptions& o = cl.options;
  for (size_t i = 2; i < args.size(); ++i) {
    const std::string& a = args[i];
    // An option given last, with no value, falls to the bare-number branch. An unreadable bare
    // word leaves displayId unset, so a later number can still set it.
    const bool hasValue = i + 1 < args.size();
    if (hasValue && a == "--display") {
      o.displayId = readUInt32(args[++i]);
    } else if (hasValue && a == "--app-pid") {
      o.appPid = readInt32(args[++i]);
    } else if (hasValue && a == "--bundle-id") {
      o.bundleId = args[++i];
    } else if (hasValue && a == "--fps") {
      o.fps = readInt64(args[++i]).value_or(15);
    } else if (hasValue && a == "--width") {
      o.maxWidth = readInt64(args[++i]);
    } else if (hasValue && a == "--height") {
      o.maxHeight = readInt64(args[++i]);
    } else if (!o.displayId) {
      o.displayId = readUInt32(a);
    }
  }
  // A rate of zero, below or beyond what a frame interval can express has no meaning; such a
  // value is read as unreadable.
  if (o.fps < 1 || o.fps > std::numeric_limits<int32_t>::max()) o.fps = 15;
  return cl;
}

}  // namespace tiralo::screen
