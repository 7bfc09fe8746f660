/*
 * Encodes a full state as a base64 binary property list and decodes it back. decodeState checks
 * the decoded bytes with stringsFreeOfNul before libplist parses them. It then copies real,
 * unsigned integer and data values into a FullState and drops every other type.
 */
#include "auhost/StateCodec.h"

#include <plist/plist.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "pluginhost/Base64.h"

namespace tiralo::auhost {
namespace {

uint64_t bigEndian(const uint8_t* p, unsigned n) {
  uint64_t v = 0;
  for (unsigned i = 0; i < n; ++i) v = v << 8 | p[i];
  return v;
}

// Whether every string object of a binary property list is free of NUL characters and lies
// inside the data. libplist keeps a key's length beside its text and asserts that the two
// agree when the key is read: a key holding a NUL would end the process.
bool stringsFreeOfNul(const std::vector<uint8_t>& b) {
  // A binary list needs the eight-byte header and a 32-byte trailer. The trailer holds the offset
  // size at byte 6, the object count at 8 and the offset-table start at 24, all big-endian.
  if (b.size() < 8 + 32 || std::memcmp(b.data(), "bplist00", 8) != 0) return false;
  const uint8_t* trailer = b.data() + b.size() - 32;
  const unsigned offsetSize = trailer[6];
  const uint64_t count = bigEndian(trailer + 8, 8);
  const uint64_t table = bigEndian(trailer + 24, 8);
  // The offset table must fit in the data: count entries of offsetSize bytes may not run past its
  // end.
  if (offsetSize < 1 || offsetSize > 8 || table > b.size() ||
      count > (b.size() - table) / offsetSize)
    return false;
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t at = bigEndian(b.data() + table + i * offsetSize, offsetSize);
    if (at >= b.size()) return false;
    const unsigned type = b[at] >> 4;  // 5: ASCII, 6: UTF-16 big-endian
    if (type != 5 && type != 6) continue;
    uint64_t length = b[at] & 0xF;
    uint64_t start = at + 1;
    // Low nibble 15 means the length is an integer object whose own low nibble gives its byte
    // count as a power of two: marker 0x11 means two bytes.
    if (length == 0xF) {  // the length follows as an integer object
      if (start >= b.size() || b[start] >> 4 != 1) return false;
      const unsigned n = 1u << (b[start] & 0xF);
      if (n > 8 || n >= b.size() - start) return false;
      length = bigEndian(b.data() + start + 1, n);
      start += 1 + n;
    }
    const uint64_t unit = type == 5 ? 1 : 2;
    // The length counts characters, so UTF-16 needs two bytes each, and a NUL is one all-zero
    // unit.
    if (start > b.size() || length > (b.size() - start) / unit) return false;
    for (uint64_t k = 0; k < length; ++k) {
      const uint8_t* c = b.data() + start + k * unit;
      if (c[0] == 0 && (unit == 1 || c[1] == 0)) return false;
    }
  }
  return true;
}

}  // namespace

std::string encodeState(const effects::FullState& state) {
  plist_t dict = plist_new_dict();
  for (const auto& [key, value] : state) {
    plist_t node = value.isData ? plist_new_data(reinterpret_cast<const char*>(value.data.data()),
                                                 value.data.size())
                                : plist_new_real(value.number);
    plist_dict_set_item(dict, key.c_str(), node);
  }
  char* bin = nullptr;
  uint32_t length = 0;
  plist_to_bin(dict, &bin, &length);
  plist_free(dict);
  // A failed serialisation gives the empty string, which callers treat as no state.
  if (!bin) return {};
  std::string text = pluginhost::base64Encode(reinterpret_cast<const uint8_t*>(bin), length);
  plist_to_bin_free(bin);
  return text;
}

std::optional<effects::FullState> decodeState(const std::string& text) {
  const auto bytes = pluginhost::base64Decode(text);
  // plist_from_bin takes a 32-bit length, hence the upper bound.
  if (!bytes || bytes->size() < 8 || bytes->size() > UINT32_MAX) return std::nullopt;
  if (!stringsFreeOfNul(*bytes)) return std::nullopt;
  plist_t root = nullptr;
  plist_from_bin(reinterpret_cast<const char*>(bytes->data()), uint32_t(bytes->size()), &root);
  if (!root) return std::nullopt;
  if (plist_get_node_type(root) != PLIST_DICT) {
    plist_free(root);
    return std::nullopt;
  }
  effects::FullState state;
  plist_dict_iter it = nullptr;
  plist_dict_new_iter(root, &it);
  for (;;) {
    char* key = nullptr;
    plist_t node = nullptr;
    plist_dict_next_item(root, it, &key, &node);
    if (!key) break;
    effects::StateValue v;
    switch (plist_get_node_type(node)) {
      case PLIST_REAL:
        plist_get_real_val(node, &v.number);
        // Reals and unsigned integers both become numbers; data keeps its bytes.
        state[key] = v;
        break;
      case PLIST_UINT: {
        uint64_t u = 0;
        plist_get_uint_val(node, &u);
        v.number = double(int64_t(u));
        state[key] = v;
        break;
      }
      case PLIST_DATA: {
        char* data = nullptr;
        uint64_t size = 0;
        plist_get_data_val(node, &data, &size);
        v.isData = true;
        // A null data pointer leaves v.data empty but still marks the value as data.
        if (data) v.data.assign(data, data + size);
        free(data);
        state[key] = std::move(v);
        break;
      }
      default:
        break;
    }
    // The key is freed only after state[key] has copied it into the map.
    free(key);
  }
  free(it);
  plist_free(root);
  return state;
}

}  // namespace tiralo::auhost
