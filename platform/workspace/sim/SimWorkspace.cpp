/*
 * Builds a SimWorkspace from a JSON section. parse walks the "applications" array, checks each
 * object's keys, and reads pid, name, bundle identifier, activation policy and an optional
 * generated icon into a RunningApplication. The simjson helpers report problems by throwing
 * simjson::Error, which sim_workspace_from_json turns into the error string and a null result. An
 * empty or null section gives a workspace with no applications.
 */
#include "platform/workspace/sim/SimWorkspace.h"

#include "platform/system/sim/ScenarioJson.h"

namespace tiralo::workspace {

namespace {

using namespace simjson;

std::array<uint8_t, 4> parseColor(const json& j, const std::string& path) {
  // Exactly four entries are required, each read with getUint and 255 as its bound before
  // narrowing to a byte.
  if (!j.is_array() || j.size() != 4) fail(path, "expected [r, g, b, a] of 0..255");
  std::array<uint8_t, 4> c{};
  for (size_t i = 0; i < 4; ++i) c[i] = uint8_t(getUint(j[i], at(path, i), 255));
  return c;
}

// A solid icon, or two-tone: the top half one colour, the bottom half the other.
IconImage parseIcon(const json& j, const std::string& path) {
  checkKeys(j, path, {"width", "height", "rgba", "bottomRgba"});
  IconImage icon;
  // Width and height default to 64. The top colour defaults to opaque black and the bottom one to
  // the top colour, which gives a solid icon.
  icon.width = j.contains("width") ? uint32_t(getUint(j["width"], sub(path, "width"), 4096)) : 64;
  icon.height =
      j.contains("height") ? uint32_t(getUint(j["height"], sub(path, "height"), 4096)) : 64;
  const auto top = j.contains("rgba") ? parseColor(j["rgba"], sub(path, "rgba"))
                                      : std::array<uint8_t, 4>{0, 0, 0, 255};
  const auto bottom =
      j.contains("bottomRgba") ? parseColor(j["bottomRgba"], sub(path, "bottomRgba")) : top;
  icon.rgba.resize(size_t(icon.width) * icon.height * 4);
  for (uint32_t y = 0; y < icon.height; ++y)
    for (uint32_t x = 0; x < icon.width; ++x) {
      // Rows below height / 2 take the top colour: with height 5, rows 0 and 1 are top and rows 2
      // to 4 bottom.
      const auto& c = y < icon.height / 2 ? top : bottom;
      std::copy(c.begin(), c.end(), icon.rgba.begin() + (size_t(y) * icon.width + x) * 4);
    }
  return icon;
}

std::vector<RunningApplication> parse(const json& j) {
  std::vector<RunningApplication> apps;
  if (j.is_null()) return apps;
  checkKeys(j, "workspace", {"applications"});
  if (!j.contains("applications")) return apps;
  forEach(j["applications"], "workspace.applications", [&](const json& e, const std::string& p) {
    checkKeys(e, p, {"pid", "name", "bundleId", "policy", "icon"});
    RunningApplication a;
    if (!e.contains("pid")) fail(p, "missing 'pid'");
    a.processIdentifier = getInt32(e["pid"], sub(p, "pid"));
    // A null name or bundleId is treated like a missing key and leaves the field empty.
    if (e.contains("name") && !e["name"].is_null())
      a.localizedName = getString(e["name"], sub(p, "name"));
    if (e.contains("bundleId") && !e["bundleId"].is_null())
      a.bundleIdentifier = getString(e["bundleId"], sub(p, "bundleId"));
    // Without a policy key the application keeps the Regular default.
    if (e.contains("policy")) {
      const std::string policy = getString(e["policy"], sub(p, "policy"));
      if (policy == "regular")
        a.activationPolicy = ActivationPolicy::Regular;
      else if (policy == "accessory")
        a.activationPolicy = ActivationPolicy::Accessory;
      else if (policy == "prohibited")
        a.activationPolicy = ActivationPolicy::Prohibited;
      else
        fail(sub(p, "policy"), "expected \"regular\", \"accessory\" or \"prohibited\"");
    }
    if (e.contains("icon")) a.icon = parseIcon(e["icon"], sub(p, "icon"));
    apps.push_back(std::move(a));
  });
  return apps;
}

}  // namespace

std::unique_ptr<SimWorkspace> sim_workspace_from_json(const std::string& sectionJson,
                                                      std::string& error) {
  // An empty section reads as null JSON, which parse turns into an empty list. Parsing runs with
  // exceptions off, so bad text shows up as a discarded value.
  json j = sectionJson.empty() ? json() : json::parse(sectionJson, nullptr, false);
  if (j.is_discarded()) {
    error = "workspace: not valid JSON";
    return nullptr;
  }
  try {
    return std::make_unique<SimWorkspace>(parse(j));
  } catch (const simjson::Error& e) {
    error = e.message;
    return nullptr;
  }
}

std::unique_ptr<SimWorkspace> sim_workspace_from_file(const std::string& path, std::string& error) {
  json section;
  if (!readSection(path, "workspace", section, error)) return nullptr;
  // A null section is passed on as an empty string, so it ends in the same empty workspace.
  return sim_workspace_from_json(section.is_null() ? std::string() : section.dump(), error);
}

}  // namespace tiralo::workspace
