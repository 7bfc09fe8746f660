/*
 * Implements the tap's text helpers over string views: a strict int32 parser that accumulates in
 * 64 bits, trimming of spaces and tabs at both ends, lower-casing of ASCII letters only, and a
 * substring test that rejects an empty needle.
 */
#include "tap/Text.h"

namespace tiralo::tap {

bool parseInt32(std::string_view text, int32_t& out) {
  size_t i = 0;
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    i = 1;
  }
  if (i == text.size()) return false;
  int64_t value = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
    // The bound INT32_MAX + 1 lets "-2147483648" through and stops accumulation long before int64
    // could overflow; "+2147483648" passes here but is rejected after the sign is applied.
    if (value > int64_t(INT32_MAX) + 1) return false;
  }
  if (negative) value = -value;
  if (value > INT32_MAX || value < INT32_MIN) return false;
  out = int32_t(value);
  return true;
}

std::string_view trimSpacesTabs(std::string_view text) {
  size_t b = 0, e = text.size();
  while (b < e && (text[b] == ' ' || text[b] == '\t')) ++b;
  while (e > b && (text[e - 1] == ' ' || text[e - 1] == '\t')) --e;
  return text.substr(b, e - b);
}

std::string lowercased(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

bool containsNonEmpty(std::string_view haystack, std::string_view needle) {
  return !needle.empty() && haystack.find(needle) != std::string_view::npos;
}

}  // namespace tiralo::tap
