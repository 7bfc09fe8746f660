/*
 * Implements the backend's text and setting rules as plain functions over strings, numbers and
 * settings maps. Channel ids and short names map both ways through the library's type table, the
 * parsers turn position lists, default-device JSON and decimals into values, and the rate and
 * quantum rules take the first usable setting. A missing setting and an unparsable one both read
 * as 0 and so count as absent.
 */
#include "platform/audio/pipewire/PipeWireParse.h"

#include <spa/param/audio/type-info.h>
#include <spa/utils/json.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace tiralo::audio::pw {

namespace {

// A missing key yields an empty string, which parse_uint turns into 0.
std::string setting(const Settings& settings, const char* key) {
  auto it = settings.find(key);
  return it == settings.end() ? std::string() : it->second;
}

}  // namespace

std::string channel_name(uint32_t id) {
  // Walks the table to its terminating entry and returns the matching name after its last ':', or
  // the whole name if it has none.
  for (const spa_type_info* t = spa_type_audio_channel; t->name; ++t) {
    if (t->type != id) continue;
    const char* s = std::strrchr(t->name, ':');
    return s ? s + 1 : t->name;
  }
  return "UNK";
}

uint32_t channel_id(const std::string& name) {
  // Linear, case-sensitive search; a table name without ':' never matches.
  for (const spa_type_info* t = spa_type_audio_channel; t->name; ++t) {
    const char* s = std::strrchr(t->name, ':');
    if (s && name == s + 1) return t->type;
  }
  return SPA_AUDIO_CHANNEL_UNKNOWN;
}

std::vector<std::string> parse_position_list(const char* text) {
  std::vector<std::string> out;
  std::string cur;
  for (const char* p = text; p && *p; ++p) {
    const char c = *p;
    // Brackets, commas, blanks, tabs and quotes all split names, and runs of them give no empty
    // entries: [ FL, FR ] yields FL and FR. A null text yields an empty list.
    if (c == '[' || c == ']' || c == ',' || c == ' ' || c == '\t' || c == '"') {
      if (!cur.empty()) out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

std::string parse_default_name(const std::string& value) {
  spa_json it[2];
  spa_json_init(&it[0], value.c_str(), value.size());
  // Reads only the top-level object's members; values of other keys are skipped, and a name whose
  // value is not a string gives an empty result.
  if (spa_json_enter_object(&it[0], &it[1]) <= 0) return {};
  char key[256];
  while (spa_json_get_string(&it[1], key, sizeof(key)) > 0) {
    if (std::strcmp(key, "name") == 0) {
      char name[1024];
      if (spa_json_get_string(&it[1], name, sizeof(name)) > 0) return name;
      return {};
    }
    const char* v;
    if (spa_json_next(&it[1], &v) <= 0) break;
  }
  return {};
}

uint32_t parse_uint(const std::string& text) {
  // The first character must be a digit, so strtoull never sees a sign or leading blank. Trailing
  // text, overflow and values above UINT32_MAX also give 0, so "0" and invalid text look alike.
  if (text.empty() || text[0] < '0' || text[0] > '9') return 0;
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(text.c_str(), &end, 10);
  if (errno != 0 || !end || *end != 0 || v > UINT32_MAX) return 0;
  return uint32_t(v);
}

std::vector<std::string> node_positions(const std::vector<std::string>& format,
                                        const std::vector<std::string>& channelMap,
                                        const std::vector<std::string>& property,
                                        uint32_t propertyChannels) {
  if (!format.empty()) return format;
  if (!channelMap.empty()) return channelMap;
  if (!property.empty()) return property;
  // With all three lists empty and propertyChannels 3 the result is AUX0, AUX1, AUX2.
  std::vector<std::string> aux;
  for (uint32_t i = 0; i < propertyChannels; ++i) aux.push_back("AUX" + std::to_string(i));
  return aux;
}

double nominal_rate(const Settings& settings, bool running, uint32_t formatRate) {
  // With clock.rate 44100 and a negotiated 48000, a stopped node reports 44100 and a running one
  // 48000.
  if (const uint32_t forced = parse_uint(setting(settings, "clock.force-rate"))) return forced;
  if (running && formatRate) return formatRate;
  if (const uint32_t rate = parse_uint(setting(settings, "clock.rate"))) return rate;
  return formatRate ? formatRate : 48000;
}

uint32_t quantum(const Settings& settings) {
  if (const uint32_t forced = parse_uint(setting(settings, "clock.force-quantum"))) return forced;
  if (const uint32_t q = parse_uint(setting(settings, "clock.quantum"))) return q;
  return 1024;
}

void quantum_range(const Settings& settings, uint32_t& min, uint32_t& max) {
  const uint32_t now = quantum(settings);
  uint32_t lo = parse_uint(setting(settings, "clock.min-quantum"));
  uint32_t hi = parse_uint(setting(settings, "clock.max-quantum"));
  if (lo == 0) lo = 32;
  if (hi == 0) hi = 2048;
  // A forced quantum of 4096 with no limits set gives 32 .. 4096.
  min = std::min(lo, now);
  max = std::max(hi, now);
}

Status proxy_error_status(int res) {
  switch (res) {
    case -ENOENT:
    case -ESRCH:
      return status::kBadObject;
    case -EPIPE:
      return status::kNotRunning;
    default:
      return audio_status::kRefused;
  }
}

bool volumes_match(const std::vector<float>& have, const std::vector<float>& want) {
  // Sizes must match exactly, so two empty lists match; each channel may differ by up to 1e-4.
  if (have.size() != want.size()) return false;
  for (size_t i = 0; i < have.size(); ++i)
    if (std::fabs(have[i] - want[i]) > 1e-4f) return false;
  return true;
}

}  // namespace tiralo::audio::pw
