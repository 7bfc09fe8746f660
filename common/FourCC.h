// Four-character codes: statuses and selectors are 32-bit integers spelled as four letters,
// most significant byte first ('who?' == 0x77686F3F).
#pragma once
#include <cstdint>
#include <string>

namespace tiralo {

constexpr uint32_t fourcc(const char (&s)[5]) {
  return (uint32_t(uint8_t(s[0])) << 24) | (uint32_t(uint8_t(s[1])) << 16) |
         (uint32_t(uint8_t(s[2])) << 8) | uint32_t(uint8_t(s[3]));
}

// Statuses shared by every platform service. 0 is success.
namespace status {
constexpr int32_t kOk = 0;
constexpr int32_t kUnknownProperty = int32_t(fourcc("who?"));
constexpr int32_t kBadObject = int32_t(fourcc("!obj"));
constexpr int32_t kIllegalOperation = int32_t(fourcc("nope"));
constexpr int32_t kBadPropertySize = int32_t(fourcc("!siz"));
constexpr int32_t kUnsupportedOperation = int32_t(fourcc("unop"));
constexpr int32_t kNotRunning = int32_t(fourcc("stop"));
constexpr int32_t kUnspecified = int32_t(fourcc("what"));
constexpr int32_t kUnsupportedFormat = int32_t(fourcc("!dat"));
constexpr int32_t kBadDevice = int32_t(fourcc("!dev"));
constexpr int32_t kNoComponent = -2005;  // no such component / instance
constexpr int32_t kParamError = -50;
}  // namespace status

// "who?" for display in diagnostics; non-printable codes come back as decimal.
std::string fourcc_text(uint32_t code);

}  // namespace tiralo
