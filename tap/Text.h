// Small text rules shared by the tap's parsers.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace tiralo::tap {

// An optional single '+' or '-', then one or more ASCII digits, nothing else, within int32.
bool parseInt32(std::string_view text, int32_t& out);
// Spaces and tabs removed from both ends.
std::string_view trimSpacesTabs(std::string_view text);
std::string lowercased(std::string_view text);
// Substring search in which the empty string is contained in nothing.
bool containsNonEmpty(std::string_view haystack, std::string_view needle);

}  // namespace tiralo::tap
