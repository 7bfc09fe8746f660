// The "processTaps" section of a stand-in scenario (docs/sim-scenarios.md).
#include <set>

#include "platform/audio/sim/SimTapSystem.h"
#include "platform/system/sim/ScenarioJson.h"

namespace tiralo::audio {

namespace {

using namespace simjson;

// Reads one device entry, accepting only the listed keys; id is required and every other field has
// a default.
SimTapDevice parseDevice(const json& j, const std::string& path) {
  checkKeys(j, path, {"id", "uid", "name", "outputStreams", "preferredStereo", "rate"});
  SimTapDevice d;
  if (!j.contains("id")) fail(path, "missing 'id'");
  d.id = ObjectID(getUint(j["id"], sub(path, "id")));
  // IDs below 2 are refused, so no device takes ID 0 or 1.
  if (d.id < 2) fail(sub(path, "id"), "object IDs 0 and 1 are reserved");
  // Without a uid the device gets one from its ID, so id 7 becomes "sim-device-7"; the name then
  // falls back to that uid.
  d.uid = j.contains("uid") ? getString(j["uid"], sub(path, "uid"))
                            : "sim-device-" + std::to_string(d.id);
  d.name = j.contains("name") ? getString(j["name"], sub(path, "name")) : d.uid;
  if (j.contains("outputStreams"))
    forEach(j["outputStreams"], sub(path, "outputStreams"),
            [&](const json& c, const std::string& p) {
              // Each entry is one stream's channel count, bounded by 64.
              d.outputStreams.push_back(uint32_t(getUint(c, p, 64)));
            });
  if (j.contains("preferredStereo")) {
    const auto& ps = j["preferredStereo"];
    // Exactly two entries are needed; each is read under its own indexed path so an error points
    // at the element.
    if (!ps.is_array() || ps.size() != 2)
      fail(sub(path, "preferredStereo"), "expected two one-based channel numbers");
    d.preferredStereo[0] = uint32_t(getUint(ps[0], at(sub(path, "preferredStereo"), 0)));
    d.preferredStereo[1] = uint32_t(getUint(ps[1], at(sub(path, "preferredStereo"), 1)));
  }
  if (j.contains("rate")) d.rate = getNumber(j["rate"], sub(path, "rate"));
  return d;
}

// Reads an array of object IDs; they are not checked against the scenario's devices.
std::vector<ObjectID> parseIDs(const json& j, const std::string& path) {
  std::vector<ObjectID> ids;
  forEach(j, path,
          [&](const json& v, const std::string& p) { ids.push_back(ObjectID(getUint(v, p))); });
  return ids;
}

SimTapScenario parse(const json& j) {
  SimTapScenario sc;
  // A null section gives the default scenario: supported, with no devices, processes or events.
  if (j.is_null()) return sc;
  const std::string root = "processTaps";
  checkKeys(j, root,
            {"supported", "devices", "defaultOutput", "processes", "io", "failures",
             "propertyFaults", "events"});
  if (j.contains("supported")) sc.supported = getBool(j["supported"], sub(root, "supported"));
  // Devices and processes share one ID set, so a process cannot reuse a device's ID.
  std::set<ObjectID> ids;
  if (j.contains("devices"))
    forEach(j["devices"], sub(root, "devices"), [&](const json& d, const std::string& p) {
      sc.devices.push_back(parseDevice(d, p));
      if (!ids.insert(sc.devices.back().id).second) fail(p, "duplicate object ID");
    });
  if (j.contains("defaultOutput"))
    sc.defaultOutput = ObjectID(getUint(j["defaultOutput"], sub(root, "defaultOutput")));
  if (j.contains("processes"))
    forEach(j["processes"], sub(root, "processes"), [&](const json& e, const std::string& p) {
      checkKeys(e, p, {"id", "pid", "devices", "running", "listed", "translates"});
      SimTapProcess proc;
      // Both id and pid are required; running defaults to off, listed and translates to on.
      if (!e.contains("id") || !e.contains("pid")) fail(p, "needs 'id' and 'pid'");
      proc.id = ObjectID(getUint(e["id"], sub(p, "id")));
      if (proc.id < 2) fail(sub(p, "id"), "object IDs 0 and 1 are reserved");
      if (!ids.insert(proc.id).second) fail(p, "duplicate object ID");
      proc.pid = getInt32(e["pid"], sub(p, "pid"));
      if (e.contains("devices")) proc.devices = parseIDs(e["devices"], sub(p, "devices"));
      if (e.contains("running")) proc.running = getBool(e["running"], sub(p, "running"));
      if (e.contains("listed")) proc.listed = getBool(e["listed"], sub(p, "listed"));
      if (e.contains("translates"))
        proc.translates = getBool(e["translates"], sub(p, "translates"));
      sc.processes.push_back(std::move(proc));
    });
  if (j.contains("io")) {
    const json& io = j["io"];
    const std::string p = sub(root, "io");
    checkKeys(io, p, {"layout", "bufferFrames", "sampleRate", "channels", "levels"});
    if (io.contains("layout")) {
      const std::string layout = getString(io["layout"], sub(p, "layout"));
      if (layout != "planar" && layout != "interleaved")
        fail(sub(p, "layout"), "expected \"planar\" or \"interleaved\"");
      // Any value other than the two names is rejected; "interleaved" sets the flag and "planar"
      // clears it.
      sc.io.interleaved = layout == "interleaved";
    }
    if (io.contains("bufferFrames"))
      sc.io.bufferFrames = uint32_t(getUint(io["bufferFrames"], sub(p, "bufferFrames"), 16384));
    if (io.contains("sampleRate"))
      sc.io.sampleRate = getNumber(io["sampleRate"], sub(p, "sampleRate"));
    if (io.contains("channels"))
      sc.io.channels = uint32_t(getUint(io["channels"], sub(p, "channels"), 64));
    if (io.contains("levels"))
      forEach(io["levels"], sub(p, "levels"), [&](const json& v, const std::string& q) {
        sc.io.levels.push_back(float(getNumber(v, q)));
      });
  }
  if (j.contains("failures"))
    forEach(j["failures"], sub(root, "failures"), [&](const json& e, const std::string& p) {
      checkKeys(e, p, {"call", "nth", "status"});
      SimTapFailure f;
      // value with a null default hands a missing call to getString, so the absence is reported
      // under the call path.
      f.call = getString(e.value("call", json()), sub(p, "call"));
      static const std::set<std::string> calls = {"createProcessTap", "createAggregateDevice",
                                                  "createIOProcID", "deviceStart", "addListener"};
      // Only these five calls consult scripted failures.
      if (!calls.count(f.call)) fail(sub(p, "call"), "unknown call '" + f.call + "'");
      // Without nth the failure applies to every call of its kind.
      if (e.contains("nth")) f.nth = uint32_t(getUint(e["nth"], sub(p, "nth")));
      if (!e.contains("status")) fail(p, "missing 'status'");
      f.status = getStatus(e["status"], sub(p, "status"), true);
      sc.failures.push_back(f);
    });
  if (j.contains("propertyFaults"))
    forEach(j["propertyFaults"], sub(root, "propertyFaults"),
            [&](const json& e, const std::string& p) {
              checkKeys(e, p, {"selector", "object", "status"});
              SimTapPropertyFault f;
              if (!e.contains("selector") || !e.contains("status"))
                fail(p, "needs 'selector' and 'status'");
              f.selector = getFourcc(e["selector"], sub(p, "selector"));
              if (e.contains("object")) f.object = ObjectID(getUint(e["object"], sub(p, "object")));
              f.status = getStatus(e["status"], sub(p, "status"));
              sc.propertyFaults.push_back(f);
            });
  if (j.contains("events"))
    forEach(j["events"], sub(root, "events"), [&](const json& e, const std::string& p) {
      checkKeys(e, p,
                {"atMs", "kind", "process", "devices", "running", "device", "selector", "rate"});
      SimTapEvent ev;
      // Milliseconds after the system is constructed; missing means 0.
      if (e.contains("atMs")) ev.atMs = getUint(e["atMs"], sub(p, "atMs"), UINT64_MAX);
      const std::string kind = getString(e.value("kind", json()), sub(p, "kind"));
      // Read for every kind; Notify sends to this object.
      if (e.contains("process")) ev.process = ObjectID(getUint(e["process"], sub(p, "process")));
      if (kind == "setProcessDevices") {
        ev.kind = SimTapEvent::Kind::SetProcessDevices;
        if (!e.contains("devices")) fail(p, "missing 'devices'");
        ev.devices = parseIDs(e["devices"], sub(p, "devices"));
      } else if (kind == "setProcessRunning") {
        ev.kind = SimTapEvent::Kind::SetProcessRunning;
        if (!e.contains("running")) fail(p, "missing 'running'");
        ev.running = getBool(e["running"], sub(p, "running"));
      } else if (kind == "setDefaultOutput") {
        ev.kind = SimTapEvent::Kind::SetDefaultOutput;
        // A missing device reaches getUint as null and is reported under the device path.
        ev.device = ObjectID(getUint(e.value("device", json()), sub(p, "device")));
      } else if (kind == "notify") {
        ev.kind = SimTapEvent::Kind::Notify;
        // Without a selector, Notify fires the process-devices property.
        ev.selector = e.contains("selector") ? getFourcc(e["selector"], sub(p, "selector"))
                                             : tapprop::kProcessDevices;
      } else if (kind == "setTapRate") {
        ev.kind = SimTapEvent::Kind::SetTapRate;
        if (!e.contains("rate")) fail(p, "missing 'rate'");
        ev.rate = getNumber(e["rate"], sub(p, "rate"));
      } else {
        fail(sub(p, "kind"), "unknown event kind '" + kind + "'");
      }
      sc.events.push_back(std::move(ev));
    });
  return sc;
}

}  // namespace

std::unique_ptr<SimTapSystem> sim_tap_system_from_json(const std::string& sectionJson,
                                                       std::string& error) {
  // An empty string stands for an absent section and becomes null; a syntax error is returned
  // without throwing, since parse is called with exceptions off.
  json j = sectionJson.empty() ? json() : json::parse(sectionJson, nullptr, false);
  if (j.is_discarded()) {
    error = "processTaps: not valid JSON";
    return nullptr;
  }
  // Scenario errors thrown by parse come back as the error string with a null result.
  try {
    return std::make_unique<SimTapSystem>(parse(j));
  } catch (const simjson::Error& e) {
    error = e.message;
    return nullptr;
  }
}

std::unique_ptr<SimTapSystem> sim_tap_system_from_file(const std::string& path,
                                                       std::string& error) {
  json section;
  if (!readSection(path, "processTaps", section, error)) return nullptr;
  // A null section is passed on as an empty string, giving the default world; otherwise it is
  // reserialised and parsed through the same path as a JSON string.
  return sim_tap_system_from_json(section.is_null() ? std::string() : section.dump(), error);
}

}  // namespace tiralo::audio
