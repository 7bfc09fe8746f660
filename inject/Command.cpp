#include "inject/Command.h"

#include <cmath>
#include <nlohmann/json.hpp>

namespace tiralo::inject {
namespace {

using Json = nlohmann::json;

// Each reader returns false for a value of the wrong type; null leaves the field absent.
bool readDouble(const Json& obj, const char* key, std::optional<double>& out) {
  const auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_number()) return false;
  out = it->get<double>();
  return true;
}

bool readInteger(const Json& obj, const char* key, std::optional<int64_t>& out) {
  const auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (it->is_number_integer() && !it->is_number_unsigned()) {
    out = it->get<int64_t>();
    return true;
  }
  if (it->is_number_unsigned()) {
    const uint64_t v = it->get<uint64_t>();
    if (v > static_cast<uint64_t>(INT64_MAX)) return false;
    out = static_cast<int64_t>(v);
    return true;
  }
  if (it->is_number_float()) {
    const double v = it->get<double>();
    // A whole number that an int64 holds exactly; 2^63 itself is out of range.
    if (!std::isfinite(v) || std::trunc(v) != v || v < -9223372036854775808.0 ||
        v >= 9223372036854775808.0)
      return false;
    out = static_cast<int64_t>(v);
    return true;
  }
  return false;
}

bool readBool(const Json& obj, const char* key, std::optional<bool>& out) {
  const auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}

bool readString(const Json& obj, const char* key, std::optional<std::string>& out) {
  const auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

}  // namespace

std::optional<Command> decodeCommand(std::string_view line) {
  Json obj = Json::parse(line.begin(), line.end(), nullptr, /*allow_exceptions=*/false);
  if (!obj.is_object()) return std::nullopt;  // also the parser's "discarded" value
  Command cmd;
  std::optional<std::string> c;
  if (!readString(obj, "c", c) || !c) return std::nullopt;
  cmd.c = std::move(*c);
  if (!readDouble(obj, "x", cmd.x) || !readDouble(obj, "y", cmd.y) ||
      !readInteger(obj, "b", cmd.b) || !readBool(obj, "d", cmd.d) ||
      !readDouble(obj, "dx", cmd.dx) || !readDouble(obj, "dy", cmd.dy) ||
      !readString(obj, "code", cmd.code))
    return std::nullopt;
  return cmd;
}

std::string readyReply(bool trusted) {
  return trusted ? R"({"event":"ready","trusted":true})" : R"({"event":"ready","trusted":false})";
}

std::string trustReply(bool trusted) {
  return trusted ? R"({"event":"trust","trusted":true})" : R"({"event":"trust","trusted":false})";
}

}  // namespace tiralo::inject
