// Base64 as the plug-in hosts use it: standard base64 (with "+", "/" and "=" padding) for
// state texts, decoded strictly; base64url without padding for plugin keys.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tiralo::pluginhost {

std::string base64Encode(const uint8_t* data, size_t size);
// Strict: any character outside the alphabet (white space too), a length that is not a
// multiple of four or misplaced padding fails.
std::optional<std::vector<uint8_t>> base64Decode(std::string_view text);

// base64url without padding ("+" -> "-", "/" -> "_", "=" removed).
std::string base64UrlEncode(const uint8_t* data, size_t size);
// "-" -> "+", "_" -> "/", "=" appended up to a multiple of four, then strict decoding; so the
// padded standard form of the same bytes decodes too.
std::optional<std::vector<uint8_t>> base64UrlDecode(std::string_view text);

}  // namespace tiralo::pluginhost
