// Scenario files: strict JSON so that a typo in a test's world is an error, not a
// silently different world. Every error names the path of the offending value.
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "platform/audio/sim/SimAudioSystem.h"
#include "platform/audio/sim/SimPlugInHost.h"

namespace tiralo::audio {

namespace {

using json = nlohmann::json;

// Carries a message that already starts with the JSON path of the bad value. It is thrown only
// through fail and caught in sim_parse_scenario, so parsing stops at the first error found.
struct ScenarioError {
  std::string message;
};

// Joins path and reason, e.g. fail("devices[2].id", "expected a non-negative integer") throws
// "devices[2].id: expected a non-negative integer". It never returns, so callers need no value
// after it.
[[noreturn]] void fail(const std::string& path, const std::string& what) {
  throw ScenarioError{path + ": " + what};
}

// Rejects any value that is not an object, and any key missing from the allowed list. It checks
// only for unknown keys; each caller tests required keys itself with contains, and an absent
// optional key keeps the target struct's default.
void check_keys(const json& j, const std::string& path, std::initializer_list<const char*> keys) {
  if (!j.is_object()) fail(path, "expected an object");
  for (auto it = j.begin(); it != j.end(); ++it) {
    bool known = false;
    for (const char* k : keys) known = known || it.key() == k;
    if (!known) fail(path, "unknown key '" + it.key() + "'");
  }
}

// An empty path is the top level, so no leading dot is added: sub("", "x") is "x", while
// sub("devices[0]", "id") is "devices[0].id".
std::string sub(const std::string& path, const char* key) {
  return path.empty() ? std::string(key) : path + "." + key;
}
// at("events", 3) gives "events[3]"; with sub it builds paths such as "events[3].device".
std::string at(const std::string& path, size_t i) { return path + "[" + std::to_string(i) + "]"; }

// Only JSON integers pass, so 2.0 is rejected even though it is whole. A signed integer is tested
// for a negative value before get<uint64_t>, which would otherwise turn -1 into a huge value. The
// default maximum of UINT32_MAX lets callers cast to uint32_t without truncation; millisecond
// times pass UINT64_MAX instead.
uint64_t get_uint(const json& j, const std::string& path, uint64_t max = UINT32_MAX) {
  if (!j.is_number_integer() || (!j.is_number_unsigned() && j.get<int64_t>() < 0))
    fail(path, "expected a non-negative integer");
  uint64_t v = j.get<uint64_t>();
  if (v > max) fail(path, "out of range (at most " + std::to_string(max) + ")");
  return v;
}

// Accepts integers as well as floats, with no range check; each caller decides what a sensible
// value is.
double get_number(const json& j, const std::string& path) {
  if (!j.is_number()) fail(path, "expected a number");
  return j.get<double>();
}

std::string get_string(const json& j, const std::string& path) {
  if (!j.is_string()) fail(path, "expected a string");
  return j.get<std::string>();
}

bool get_bool(const json& j, const std::string& path) {
  if (!j.is_boolean()) fail(path, "expected true or false");
  return j.get<bool>();
}

// Packs the four bytes big-endian, with the first character in the high byte, e.g. "abcd" becomes
// 0x61626364. Each char goes through uint8_t first so that a byte with its high bit set does not
// sign-extend over the other bytes. The size is counted in bytes, so a multi-byte UTF-8 character
// uses up more than one of the four.
uint32_t get_fourcc(const json& j, const std::string& path) {
  std::string s = get_string(j, path);
  if (s.size() != 4) fail(path, "expected a four-character code such as \"lnam\"");
  return (uint32_t(uint8_t(s[0])) << 24) | (uint32_t(uint8_t(s[1])) << 16) |
         (uint32_t(uint8_t(s[2])) << 8) | uint32_t(uint8_t(s[3]));
}

// A status is a decimal integer or a four-character code ("who?").
Status get_status(const json& j, const std::string& path) {
  // A string status must be exactly four bytes long, as get_fourcc requires.
  if (j.is_string()) return Status(get_fourcc(j, path));
  if (!j.is_number_integer()) fail(path, "expected a status: an integer or a four-character code");
  int64_t v = j.get<int64_t>();
  // The range is checked on the 64-bit value before it is narrowed into Status, so a value outside
  // 32-bit signed range cannot wrap silently.
  if (v < INT32_MIN || v > INT32_MAX) fail(path, "status out of 32-bit range");
  // These statuses are injected as failures, and 0 would read as success.
  if (v == 0) fail(path, "a failure status cannot be 0");
  return Status(v);
}

// Matching is exact and case-sensitive, so "Input" is rejected.
Scope get_scope(const json& j, const std::string& path) {
  std::string s = get_string(j, path);
  if (s == "global") return Scope::Global;
  if (s == "input") return Scope::Input;
  if (s == "output") return Scope::Output;
  // fail is [[noreturn]], so no return statement is needed after the last case.
  fail(path, "expected \"global\", \"input\" or \"output\"");
}

// Each entry is one stream's channel count, from 0 to 1024. An empty array gives a scope with no
// streams.
std::vector<uint32_t> get_streams(const json& j, const std::string& path) {
  if (!j.is_array()) fail(path, "expected an array of channel counts");
  std::vector<uint32_t> out;
  for (size_t i = 0; i < j.size(); ++i) out.push_back(uint32_t(get_uint(j[i], at(path, i), 1024)));
  return out;
}

std::vector<std::string> get_strings(const json& j, const std::string& path) {
  if (!j.is_array()) fail(path, "expected an array of strings");
  std::vector<std::string> out;
  for (size_t i = 0; i < j.size(); ++i) out.push_back(get_string(j[i], at(path, i)));
  return out;
}

// Only "kind" is always required, and "status" is required for renderFails alone. The other kinds
// still accept and parse a status, and any field left out keeps SimIoFault's default.
SimIoFault parse_io_fault(const json& j, const std::string& path) {
  check_keys(j, path, {"kind", "atMs", "durationMs", "status", "frames"});
  SimIoFault f;
  if (!j.contains("kind")) fail(path, "missing \"kind\"");
  std::string kind = get_string(j["kind"], sub(path, "kind"));
  if (kind == "renderFails") {
    f.kind = SimIoFault::Kind::RenderFails;
    if (!j.contains("status")) fail(path, "renderFails needs a \"status\"");
  } else if (kind == "callbacksStop") {
    f.kind = SimIoFault::Kind::CallbacksStop;
  } else if (kind == "dies") {
    f.kind = SimIoFault::Kind::Dies;
  } else if (kind == "oversize") {
    f.kind = SimIoFault::Kind::Oversize;
  } else {
    fail(sub(path, "kind"), "expected renderFails, callbacksStop, dies or oversize");
  }
  // Both times allow the full 64-bit range, unlike the default 32-bit limit of get_uint.
  if (j.contains("atMs")) f.atMs = get_uint(j["atMs"], sub(path, "atMs"), UINT64_MAX);
  if (j.contains("durationMs"))
    f.durationMs = get_uint(j["durationMs"], sub(path, "durationMs"), UINT64_MAX);
  if (j.contains("status")) f.status = get_status(j["status"], sub(path, "status"));
  // Capped at 1 << 20, i.e. 1048576 frames.
  if (j.contains("frames"))
    f.frames = uint32_t(get_uint(j["frames"], sub(path, "frames"), 1 << 20));
  return f;
}

// Serves both the input and the output blocks. Only input accepts "signals", and the three
// references pick which of d's fields the block fills.
void parse_scope_block(const json& j, const std::string& path, bool input,
                       ScenarioDeviceConfig& d) {
  if (input)
    check_keys(j, path, {"streams", "bufferFrames", "elementNames", "signals"});
  else
    check_keys(j, path, {"streams", "bufferFrames", "elementNames"});
  auto& streams = input ? d.inputStreams : d.outputStreams;
  auto& frames = input ? d.inputBufferFrames : d.outputBufferFrames;
  auto& names = input ? d.inputElementNames : d.outputElementNames;
  if (j.contains("streams")) streams = get_streams(j["streams"], sub(path, "streams"));
  if (j.contains("bufferFrames"))
    frames = uint32_t(get_uint(j["bufferFrames"], sub(path, "bufferFrames")));
  if (j.contains("elementNames")) names = get_strings(j["elementNames"], sub(path, "elementNames"));
  // One SimSine is appended per array entry, so the nth entry stays at index n in d.signals. An
  // object without frequency or amplitude keeps SimSine's default for that field. Only a negative
  // frequency is rejected, and the check runs after both fields are read.
  if (input && j.contains("signals")) {
    const json& s = j["signals"];
    const std::string sp = sub(path, "signals");
    if (!s.is_array()) fail(sp, "expected an array of {frequency, amplitude}");
    for (size_t i = 0; i < s.size(); ++i) {
      const std::string ep = at(sp, i);
      SimSine sine;
      if (!s[i].is_null()) {  // null: a silent channel
        check_keys(s[i], ep, {"frequency", "amplitude"});
        if (s[i].contains("frequency"))
          sine.frequency = get_number(s[i]["frequency"], sub(ep, "frequency"));
        if (s[i].contains("amplitude"))
          sine.amplitude = get_number(s[i]["amplitude"], sub(ep, "amplitude"));
        if (sine.frequency < 0) fail(sub(ep, "frequency"), "must not be negative");
      }
      d.signals.push_back(sine);
    }
  }
}

// "id" is required. uid defaults to "sim-device-<id>" and name defaults to the uid, so id 7 with
// neither key gets "sim-device-7" for both.
ScenarioDeviceConfig parse_device(const json& j, const std::string& path) {
  check_keys(j, path,
             {"id", "uid", "name", "input", "output", "nominalRate", "rates", "alive", "ioFaults"});
  ScenarioDeviceConfig d;
  if (!j.contains("id")) fail(path, "missing \"id\"");
  d.id = ObjectID(get_uint(j["id"], sub(path, "id")));
  // The first two IDs belong to no object and to the system object, so a device may not take
  // either.
  if (d.id == kNoObject || d.id == kSystemObject)
    fail(sub(path, "id"), "0 and 1 are reserved (no object, the system object)");
  d.uid = j.contains("uid") ? get_string(j["uid"], sub(path, "uid"))
                            : "sim-device-" + std::to_string(d.id);
  d.name = j.contains("name") ? get_string(j["name"], sub(path, "name")) : d.uid;
  if (j.contains("input")) parse_scope_block(j["input"], sub(path, "input"), true, d);
  if (j.contains("output")) parse_scope_block(j["output"], sub(path, "output"), false, d);
  if (j.contains("nominalRate"))
    d.nominalRate = get_number(j["nominalRate"], sub(path, "nominalRate"));
  if (j.contains("rates")) {
    const std::string rp = sub(path, "rates");
    if (!j["rates"].is_array()) fail(rp, "expected an array of rates");
    for (size_t i = 0; i < j["rates"].size(); ++i)
      d.rates.push_back(get_number(j["rates"][i], at(rp, i)));
  }
  if (j.contains("alive")) d.alive = get_bool(j["alive"], sub(path, "alive"));
  // Faults are kept in array order, and each is parsed and checked by parse_io_fault under its own
  // indexed path.
  if (j.contains("ioFaults")) {
    const std::string fp = sub(path, "ioFaults");
    if (!j["ioFaults"].is_array()) fail(fp, "expected an array");
    for (size_t i = 0; i < j["ioFaults"].size(); ++i)
      d.ioFaults.push_back(parse_io_fault(j["ioFaults"][i], at(fp, i)));
  }
  return d;
}

// selector, object and status are required, while scope, element and op keep SimPropertyFault's
// defaults when absent. The object ID is not matched against the device list here.
SimPropertyFault parse_property_fault(const json& j, const std::string& path) {
  check_keys(j, path, {"selector", "object", "scope", "element", "op", "status"});
  SimPropertyFault f;
  if (!j.contains("selector")) fail(path, "missing \"selector\"");
  if (!j.contains("object")) fail(path, "missing \"object\"");
  if (!j.contains("status")) fail(path, "missing \"status\"");
  f.selector = get_fourcc(j["selector"], sub(path, "selector"));
  f.object = ObjectID(get_uint(j["object"], sub(path, "object")));
  f.status = get_status(j["status"], sub(path, "status"));
  if (j.contains("scope")) f.scope = get_scope(j["scope"], sub(path, "scope"));
  if (j.contains("element")) f.element = uint32_t(get_uint(j["element"], sub(path, "element")));
  if (j.contains("op")) {
    std::string op = get_string(j["op"], sub(path, "op"));
    if (op == "get") {
      f.op = SimPropertyFault::Op::Get;
    } else if (op == "set") {
      f.op = SimPropertyFault::Op::Set;
    } else if (op == "listen") {
      f.op = SimPropertyFault::Op::Listen;
    } else {
      fail(sub(path, "op"), "expected \"get\", \"set\" or \"listen\"");
    }
  }
  return f;
}

// The only keys allowed in inputUnit.failures. Matching is exact, so any other spelling fails the
// whole scenario.
const char* const kUnitSteps[] = {"instantiate",      "enableIO",
                                  "setCurrentDevice", "setMaximumFramesPerSlice",
                                  "getDeviceFormat",  "setStreamFormat",
                                  "setInputCallback", "initialize",
                                  "getClientFormat",  "start"};

SimInputUnitConfig parse_input_unit(const json& j, const std::string& path) {
  check_keys(j, path,
             {"present", "failures", "negotiatedRate", "negotiatedChannels", "deviceSideRate"});
  SimInputUnitConfig u;
  if (j.contains("present")) u.componentPresent = get_bool(j["present"], sub(path, "present"));
  if (j.contains("failures")) {
    const std::string fp = sub(path, "failures");
    if (!j["failures"].is_object()) fail(fp, "expected an object of step: status");
    // Each key must name one of kUnitSteps, and its value is parsed as a status and stored under
    // that step name.
    for (auto it = j["failures"].begin(); it != j["failures"].end(); ++it) {
      bool known = false;
      for (const char* s : kUnitSteps) known = known || it.key() == s;
      if (!known) fail(fp, "unknown step '" + it.key() + "'");
      u.failures[it.key()] = get_status(it.value(), fp + "." + it.key());
    }
  }
  if (j.contains("negotiatedRate"))
    u.negotiatedRate = get_number(j["negotiatedRate"], sub(path, "negotiatedRate"));
  if (j.contains("negotiatedChannels"))
    u.negotiatedChannels =
        uint32_t(get_uint(j["negotiatedChannels"], sub(path, "negotiatedChannels")));
  if (j.contains("deviceSideRate"))
    u.deviceSideRate = get_number(j["deviceSideRate"], sub(path, "deviceSideRate"));
  return u;
}

// kind and device are tested before either is read, so a missing one gets a clear message instead
// of a null being parsed.
SimWorldEvent parse_event(const json& j, const std::string& path) {
  check_keys(j, path, {"atMs", "kind", "device", "rate", "scope", "streams", "alive"});
  using K = SimWorldEvent::Kind;
  SimWorldEvent e;
  if (!j.contains("kind")) fail(path, "missing \"kind\"");
  if (!j.contains("device")) fail(path, "missing \"device\"");
  if (j.contains("atMs")) e.atMs = get_uint(j["atMs"], sub(path, "atMs"), UINT64_MAX);
  const std::string kind = get_string(j["kind"], sub(path, "kind"));
  const std::string dp = sub(path, "device");
  // Reports a missing key against the event's path and names the kind, e.g. "events[2]:
  // setNominalRate needs \"rate\"".
  auto need = [&](const char* key) {
    if (!j.contains(key)) fail(path, kind + " needs \"" + key + "\"");
  };
  if (kind == "addDevice") {
    e.kind = K::AddDevice;
    e.newDevice = parse_device(j["device"], dp);
    e.device = e.newDevice->id;
    // For addDevice, "device" is a whole device object whose id becomes the event's device. The
    // early return keeps the next line from reading that object as an integer.
    return e;
  }
  e.device = ObjectID(get_uint(j["device"], dp));
  // Keys that check_keys allows but that a kind does not use, such as rate on removeDevice, are
  // accepted and ignored.
  if (kind == "removeDevice") {
    e.kind = K::RemoveDevice;
  } else if (kind == "setNominalRate") {
    e.kind = K::SetNominalRate;
    need("rate");
    e.rate = get_number(j["rate"], sub(path, "rate"));
  } else if (kind == "setStreams") {
    e.kind = K::SetStreams;
    need("scope");
    need("streams");
    e.scope = get_scope(j["scope"], sub(path, "scope"));
    e.streams = get_streams(j["streams"], sub(path, "streams"));
  } else if (kind == "setDefaultInput") {
    e.kind = K::SetDefaultInput;
  } else if (kind == "setDefaultOutput") {
    e.kind = K::SetDefaultOutput;
  } else if (kind == "setAlive") {
    e.kind = K::SetAlive;
    need("alive");
    e.alive = get_bool(j["alive"], sub(path, "alive"));
  } else {
    fail(sub(path, "kind"),
         "expected addDevice, removeDevice, setNominalRate, setStreams, setDefaultInput, "
         "setDefaultOutput or setAlive");
  }
  return e;
}

// Everything is built into the local s and moved into out only at the end, so out is left
// unchanged when any value throws.
void parse(const json& j, SimScenario& out) {
  check_keys(j, "scenario",
             {"devices", "defaultInput", "defaultOutput", "propertyFaults", "inputUnit", "events",
              "plugins"});
  SimScenario s;
  // Holds only the IDs of the top-level devices list. Devices added by events or by plugins are
  // not checked against it here.
  std::set<ObjectID> ids;
  if (j.contains("devices")) {
    if (!j["devices"].is_array()) fail("devices", "expected an array");
    for (size_t i = 0; i < j["devices"].size(); ++i) {
      s.devices.push_back(parse_device(j["devices"][i], at("devices", i)));
      if (!ids.insert(s.devices.back().id).second)
        fail(at("devices", i) + ".id",
             "duplicate device id " + std::to_string(s.devices.back().id));
    }
  }
  // The default IDs are not checked against the listed devices.
  if (j.contains("defaultInput"))
    s.defaultInput = ObjectID(get_uint(j["defaultInput"], "defaultInput"));
  if (j.contains("defaultOutput"))
    s.defaultOutput = ObjectID(get_uint(j["defaultOutput"], "defaultOutput"));
  if (j.contains("propertyFaults")) {
    if (!j["propertyFaults"].is_array()) fail("propertyFaults", "expected an array");
    for (size_t i = 0; i < j["propertyFaults"].size(); ++i)
      s.propertyFaults.push_back(
          parse_property_fault(j["propertyFaults"][i], at("propertyFaults", i)));
  }
  if (j.contains("inputUnit")) s.inputUnit = parse_input_unit(j["inputUnit"], "inputUnit");
  if (j.contains("events")) {
    if (!j["events"].is_array()) fail("events", "expected an array");
    for (size_t i = 0; i < j["events"].size(); ++i)
      s.events.push_back(parse_event(j["events"][i], at("events", i)));
  }
  // Plugins are only recorded here; sim_audio_system_from_json loads them after the world is
  // built. factory and id keep SimPlugInConfig's defaults when absent.
  if (j.contains("plugins")) {
    if (!j["plugins"].is_array()) fail("plugins", "expected an array");
    for (size_t i = 0; i < j["plugins"].size(); ++i) {
      const json& p = j["plugins"][i];
      const std::string pp = at("plugins", i);
      check_keys(p, pp, {"path", "factory", "id"});
      if (!p.contains("path")) fail(pp, "missing \"path\"");
      SimPlugInConfig c;
      c.path = get_string(p["path"], sub(pp, "path"));
      if (p.contains("factory")) c.factory = get_string(p["factory"], sub(pp, "factory"));
      if (p.contains("id")) c.id = uint32_t(get_uint(p["id"], sub(pp, "id")));
      s.plugins.push_back(c);
    }
  }
  out = std::move(s);
}

}  // namespace

// Works in two stages, JSON syntax first and scenario structure second. json exceptions thrown
// during the structure stage, such as a failed get, are caught as well, so no exception leaves
// this function. On false, error is set and out is untouched.
bool sim_parse_scenario(const std::string& text, SimScenario& out, std::string& error) {
  json j;
  try {
    j = json::parse(text);
  } catch (const json::exception& e) {
    // Not only syntax: a number too large for a double ("1e999") is an out_of_range error.
    error = std::string("scenario is not valid JSON: ") + e.what();
    return false;
  }
  try {
    parse(j, out);
  } catch (const ScenarioError& e) {
    error = e.message;
    return false;
  } catch (const json::exception& e) {
    error = e.what();
    return false;
  }
  return true;
}

std::unique_ptr<SimAudioSystem> sim_audio_system_from_json(const std::string& text,
                                                           std::string& error) {
  SimScenario scenario;
  if (!sim_parse_scenario(text, scenario, error)) return nullptr;
  // Copied before scenario is moved into the system, because the moved-from scenario cannot be
  // relied on afterwards.
  std::vector<SimPlugInConfig> plugins = scenario.plugins;
  auto sys = std::make_unique<SimAudioSystem>(std::move(scenario));
  // Plugins load in array order. On the first failure the half-built system is destroyed with sys,
  // and the error is prefixed with that plugin's index, e.g. "plugins[1]: ...".
  for (size_t i = 0; i < plugins.size(); ++i) {
    std::string why;
    if (!sim_load_plugin(*sys, plugins[i], why)) {
      error = "plugins[" + std::to_string(i) + "]: " + why;
      return nullptr;
    }
  }
  return sys;
}

// The file is read in binary mode so its bytes reach the JSON parser unchanged. Any parse or load
// error is prefixed with the file path, e.g. "world.json: devices[0].id: duplicate device id 5".
std::unique_ptr<AudioSystem> sim_audio_system_from_file(const std::string& path,
                                                        std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "cannot read scenario file '" + path + "'";
    return nullptr;
  }
  std::ostringstream text;
  // The whole file is read into memory before parsing begins.
  text << in.rdbuf();
  std::string parseError;
  auto sys = sim_audio_system_from_json(text.str(), parseError);
  if (!sys) {
    error = path + ": " + parseError;
    return nullptr;
  }
  return sys;
}

}  // namespace tiralo::audio
