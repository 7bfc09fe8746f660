#include "auhost/StateCodec.h"

#include <plist/plist.h>

#include <cstdlib>

#include "pluginhost/Base64.h"

namespace tiralo::auhost {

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
  if (!bin) return {};
  std::string text = pluginhost::base64Encode(reinterpret_cast<const uint8_t*>(bin), length);
  plist_to_bin_free(bin);
  return text;
}

std::optional<effects::FullState> decodeState(const std::string& text) {
  const auto bytes = pluginhost::base64Decode(text);
  if (!bytes || bytes->size() < 8 || bytes->size() > UINT32_MAX) return std::nullopt;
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
        if (data) v.data.assign(data, data + size);
        free(data);
        state[key] = std::move(v);
        break;
      }
      default:
        break;
    }
    free(key);
  }
  free(it);
  plist_free(root);
  return state;
}

}  // namespace tiralo::auhost
