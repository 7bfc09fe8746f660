/*
 * Encodes bytes three at a time into four alphabet characters, with "=" padding for a one- or
 * two-byte tail, and decodes the reverse way, refusing anything outside the alphabet. The url
 * variants only translate "+"/"/" to "-"/"_" and drop or restore padding around the standard pair,
 * so the bit handling exists once.
 */
#include "pluginhost/Base64.h"

namespace tiralo::pluginhost {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Maps a character to its 6-bit index; "=", white space and everything else give -1, which the
// decoder treats as failure.
int valueOf(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string base64Encode(const uint8_t* data, size_t size) {
  std::string out;
  // Example: 4 bytes give (6 / 3) * 4 = 8 characters, one full group plus one padded group.
  out.reserve((size + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    const uint32_t v = uint32_t(data[i]) << 16 | uint32_t(data[i + 1]) << 8 | data[i + 2];
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // A one-byte tail fills the first 6-bit group and two bits of the second; 0xFF encodes as
  // "/w==".
  if (size - i == 1) {
    const uint32_t v = uint32_t(data[i]) << 16;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (size - i == 2) {
    const uint32_t v = uint32_t(data[i]) << 16 | uint32_t(data[i + 1]) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::optional<std::vector<uint8_t>> base64Decode(std::string_view text) {
  // Empty text passes and decodes to an empty vector.
  if (text.size() % 4 != 0) return std::nullopt;
  std::vector<uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + k];
      // "=" counts as padding only in the third or fourth place of the last group; anywhere else
      // it reaches valueOf and fails, and a non-"=" after padding fails below.
      if (c == '=' && last && k >= 2) {
        ++pad;
        v[k] = 0;
        continue;
      }
      if (pad > 0) return std::nullopt;  // data after padding
      v[k] = valueOf(c);
      if (v[k] < 0) return std::nullopt;
    }
    // Padded places contribute zero bits; one pad drops the last byte and two pads drop the last
    // two.
    const uint32_t w = uint32_t(v[0]) << 18 | uint32_t(v[1]) << 12 | uint32_t(v[2]) << 6 | v[3];
    out.push_back(uint8_t(w >> 16));
    if (pad < 2) out.push_back(uint8_t(w >> 8));
    if (pad < 1) out.push_back(uint8_t(w));
  }
  return out;
}

std::string base64UrlEncode(const uint8_t* data, size_t size) {
  std::string out = base64Encode(data, size);
  std::string url;
  for (char c : out) {
    if (c == '+')
      url += '-';
    else if (c == '/')
      url += '_';
    else if (c != '=')
      url += c;
  }
  return url;
}

// Example: "_w" becomes "/w==" and decodes to the single byte 0xFF; a length leaving one character
// in a group still fails, since its "=" lands in the second place.
std::optional<std::vector<uint8_t>> base64UrlDecode(std::string_view text) {
  std::string standard(text);
  for (char& c : standard) {
    if (c == '-')
      c = '+';
    else if (c == '_')
      c = '/';
  }
  while (standard.size() % 4 != 0) standard += '=';
  return base64Decode(standard);
}

}  // namespace tiralo::pluginhost
