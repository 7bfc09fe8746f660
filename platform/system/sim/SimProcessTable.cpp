/*
 * Serves process-table queries from a scenario configuration: runPs hands back the configured ps
 * output or reports a start failure, and the PID getters return configured identifiers, falling
 * back to the real ones when the configured value is 0. The factory functions turn the scenario
 * section "processTable", from a file or from JSON text, into a config via parse. parse rejects
 * unknown keys, and the factories report errors through the error string rather than exceptions. A
 * null or empty section yields the default config.
 */
#include "platform/system/sim/SimProcessTable.h"

#include <unistd.h>

#include "platform/system/sim/ScenarioJson.h"

namespace tiralo::system {

bool SimProcessTable::runPs(std::string& out) {
  // A start failure leaves out empty, so a caller reusing the string sees no text from an earlier
  // call.
  if (config_.startFails) {
    out.clear();
    return false;
  }
  out = config_.output;
  return true;
}

// A configured 0 means unset, so a scenario cannot fake a PID of 0; getpid() is used then, and
// getppid() likewise below.
int32_t SimProcessTable::currentPID() { return config_.selfPid ? config_.selfPid : getpid(); }
int32_t SimProcessTable::parentPID() { return config_.parentPid ? config_.parentPid : getppid(); }

namespace {

using namespace simjson;

// "lines" are joined with newlines (and end with one); "invalidUtf8" appends a byte that
// can begin no UTF-8 sequence.
SimProcessTableConfig parse(const json& j) {
  SimProcessTableConfig c;
  // A missing section (null JSON) gives the defaults: empty output, a start that succeeds and the
  // real PIDs.
  if (j.is_null()) return c;
  const std::string root = "processTable";
  checkKeys(j, root, {"lines", "startFails", "invalidUtf8", "selfPid", "parentPid"});
  // Each line gets its own trailing newline, so ["a","b"] gives "a\nb\n"; an empty array leaves
  // the output empty.
  if (j.contains("lines"))
    forEach(j["lines"], sub(root, "lines"),
            [&](const json& l, const std::string& p) { c.output += getString(l, p) + "\n"; });
  // The byte is appended after all lines, so it is the last byte of the output.
  if (j.contains("invalidUtf8") && getBool(j["invalidUtf8"], sub(root, "invalidUtf8")))
    c.output += "\xff";
  if (j.contains("startFails")) c.startFails = getBool(j["startFails"], sub(root, "startFails"));
  if (j.contains("selfPid")) c.selfPid = getInt32(j["selfPid"], sub(root, "selfPid"));
  if (j.contains("parentPid")) c.parentPid = getInt32(j["parentPid"], sub(root, "parentPid"));
  return c;
}

}  // namespace

std::unique_ptr<SimProcessTable> sim_process_table_from_json(const std::string& sectionJson,
                                                             std::string& error) {
  // Empty text stands for an absent section; the non-throwing parse yields a discarded value on
  // bad syntax instead of throwing.
  json j = sectionJson.empty() ? json() : json::parse(sectionJson, nullptr, false);
  if (j.is_discarded()) {
    error = "processTable: not valid JSON";
    return nullptr;
  }
  // checkKeys and the getters throw simjson::Error on bad input; it becomes the error message, so
  // callers only ever see null plus a message.
  try {
    return std::make_unique<SimProcessTable>(parse(j));
  } catch (const simjson::Error& e) {
    error = e.message;
    return nullptr;
  }
}

std::unique_ptr<SimProcessTable> sim_process_table_from_file(const std::string& path,
                                                             std::string& error) {
  json section;
  if (!readSection(path, "processTable", section, error)) return nullptr;
  // A null section is passed as empty text so it takes the same default path; otherwise it is
  // serialised and parsed again.
  return sim_process_table_from_json(section.is_null() ? std::string() : section.dump(), error);
}

}  // namespace tiralo::system
