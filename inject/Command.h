// One line of the host's command stream, decoded, and the fixed replies the helper writes.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tiralo::inject {

// A decoded command line. Absent keys (and keys whose value is null) are empty.
struct Command {
  std::string c;
  std::optional<double> x;
  std::optional<double> y;
  std::optional<int64_t> b;
  std::optional<bool> d;
  std::optional<double> dx;
  std::optional<double> dy;
  std::optional<std::string> code;
};

// Decodes one line (line end already removed). Empty when the line is malformed: not a JSON
// object, "c" missing or not a string, or a known key with a value of the wrong type.
// Numbers: "x", "y", "dx", "dy" take any JSON number; "b" takes a number whose value is a
// whole number within the signed 64-bit range (3, -1, 3.0 and 3e0 are fine; 1.5 and 1e19
// are not). Numbers beyond the double range do not parse.
std::optional<Command> decodeCommand(std::string_view line);

// Reply lines, without their line feed: compact JSON with the keys in sorted order.
std::string readyReply(bool trusted);
std::string trustReply(bool trusted);
inline constexpr std::string_view kMalformedReply = R"({"event":"rejected","reason":"malformed"})";
inline constexpr std::string_view kBlockedReply = R"({"event":"blocked","reason":"accessibility"})";
inline constexpr std::string_view kUnknownCommandReply =
    R"({"event":"rejected","reason":"unknown-command"})";
inline constexpr std::string_view kUnmappedKeyReply =
    R"({"event":"rejected","reason":"unmapped-key"})";

}  // namespace tiralo::inject
