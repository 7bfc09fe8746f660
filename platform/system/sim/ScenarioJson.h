// Strict reading of the stand-in scenario sections: an unknown key, a wrong type or an
// out-of-range value is an error naming the offending place ("processTaps.devices[0].id:
// expected a non-negative integer"), so a typo in a test's world is never a silently
// different world. Header-only; each stand-in service reads its own section.
#pragma once
#include <cstdint>
#include <fstream>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "common/FourCC.h"

namespace tiralo::simjson {

using json = nlohmann::json;

struct Error {
  std::string message;
};

[[noreturn]] inline void fail(const std::string& path, const std::string& what) {
  throw Error{path + ": " + what};
}

inline void checkKeys(const json& j, const std::string& path,
                      std::initializer_list<const char*> keys) {
  if (!j.is_object()) fail(path, "expected an object");
  for (auto it = j.begin(); it != j.end(); ++it) {
    bool known = false;
    for (const char* k : keys) known = known || it.key() == k;
    if (!known) fail(path, "unknown key '" + it.key() + "'");
  }
}

inline std::string sub(const std::string& path, const char* key) {
  return path.empty() ? std::string(key) : path + "." + key;
}
inline std::string at(const std::string& path, size_t i) {
  return path + "[" + std::to_string(i) + "]";
}

inline uint64_t getUint(const json& j, const std::string& path, uint64_t max = UINT32_MAX) {
  if (!j.is_number_integer() || (!j.is_number_unsigned() && j.get<int64_t>() < 0))
    fail(path, "expected a non-negative integer");
  const uint64_t v = j.get<uint64_t>();
  if (v > max) fail(path, "out of range (at most " + std::to_string(max) + ")");
  return v;
}

inline int32_t getInt32(const json& j, const std::string& path) {
  if (!j.is_number_integer()) fail(path, "expected an integer");
  const int64_t v = j.get<int64_t>();
  if (v < INT32_MIN || v > INT32_MAX) fail(path, "out of 32-bit range");
  return int32_t(v);
}

inline double getNumber(const json& j, const std::string& path) {
  if (!j.is_number()) fail(path, "expected a number");
  return j.get<double>();
}

inline std::string getString(const json& j, const std::string& path) {
  if (!j.is_string()) fail(path, "expected a string");
  return j.get<std::string>();
}

inline bool getBool(const json& j, const std::string& path) {
  if (!j.is_boolean()) fail(path, "expected true or false");
  return j.get<bool>();
}

inline uint32_t getFourcc(const json& j, const std::string& path) {
  const std::string s = getString(j, path);
  if (s.size() != 4) fail(path, "expected a four-character code such as \"ppid\"");
  return (uint32_t(uint8_t(s[0])) << 24) | (uint32_t(uint8_t(s[1])) << 16) |
         (uint32_t(uint8_t(s[2])) << 8) | uint32_t(uint8_t(s[3]));
}

// A status: a decimal integer or a four-character code ("who?"); 0 only when allowed.
inline int32_t getStatus(const json& j, const std::string& path, bool allowZero = false) {
  if (j.is_string()) return int32_t(getFourcc(j, path));
  if (!j.is_number_integer()) fail(path, "expected a status: an integer or a four-character code");
  const int64_t v = j.get<int64_t>();
  if (v < INT32_MIN || v > INT32_MAX) fail(path, "status out of 32-bit range");
  if (v == 0 && !allowZero) fail(path, "a failure status cannot be 0");
  return int32_t(v);
}

template <typename F>
void forEach(const json& j, const std::string& path, F f) {
  if (!j.is_array()) fail(path, "expected a list");
  for (size_t i = 0; i < j.size(); ++i) f(j[i], at(path, i));
}

// The named top-level section of a scenario file; null when the file has none. Other
// sections belong to other stand-in services and are left alone.
inline bool readSection(const std::string& file, const char* section, json& out,
                        std::string& error) {
  std::ifstream in(file);
  if (!in) {
    error = "cannot open " + file;
    return false;
  }
  std::stringstream ss;
  ss << in.rdbuf();
  json root = json::parse(ss.str(), nullptr, false);
  if (root.is_discarded()) {
    error = file + ": not valid JSON";
    return false;
  }
  if (!root.is_object()) {
    error = file + ": expected an object";
    return false;
  }
  out = root.contains(section) ? root[section] : json();
  return true;
}

}  // namespace tiralo::simjson
