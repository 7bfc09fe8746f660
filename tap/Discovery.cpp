/*
 * Works out which process identifiers and audio process objects belong to one application, and
 * which belong to the product itself. Running-application records from the workspace and a parsed
 * ps table feed a parent-to-children map. Seeds are grown through that map by withDescendants and,
 * for one application, widened by command-line keywords. translatePIDsToAudioObjects then turns
 * the identifier set into sorted, de-duplicated audio objects. When the ps output is not UTF-8,
 * the sets keep only what the workspace gives, without descendants.
 */
#include "tap/Discovery.h"

#include "tap/Text.h"

namespace tiralo::tap {

namespace {

// Accepts UTF-8 of one to four bytes per code point. The lead byte's high bits give the count n of
// continuation bytes; each must match 10xxxxxx and adds six bits to cp. Example: C3 A9 gives n = 1
// and cp = 0x03 << 6 | 0x29 = 0xE9, which is at least 0x80 and so is accepted. An empty view is
// valid.
bool validUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const uint8_t c = uint8_t(s[i]);
    size_t n = 0;
    uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    for (size_t k = 1; k <= n; ++k) {
      // A sequence cut short by the end of the view is rejected rather than read past.
      if (i + k >= s.size()) return false;
      const uint8_t cc = uint8_t(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values beyond U+10FFFF are not UTF-8.
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) ||
        cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n + 1;
  }
  return true;
}

struct AppIdentity {
  std::string name;      // lowercased, "" when unknown
  std::string bundleId;  // lowercased, "" when unknown
};

// Fills apps with the workspace's full list as a side effect, so the caller can scan it again
// without a second query. An identifier with no matching entry yields two empty strings, which
// then contain no keyword.
AppIdentity identityOf(workspace::Workspace& ws, int32_t pid,
                       std::vector<workspace::RunningApplication>& apps) {
  apps = ws.runningApplications();
  for (const auto& a : apps)
    if (a.processIdentifier == pid)
      return {lowercased(a.localizedName.value_or("")),
              lowercased(a.bundleIdentifier.value_or(""))};
  return {};
}

}  // namespace

// Lines are split on newlines and trimmed of spaces and tabs. A line is skipped when it is empty,
// starts with "PID", lacks two fields plus a non-empty command, or has a field that is not an
// int32. Example: "  123   1 /usr/bin/Foo -x" gives pid 123, ppid 1 and command "/usr/bin/foo -x".
// Valid UTF-8 with no usable line yields an empty list, not nullopt.
std::optional<std::vector<ProcessRow>> parseProcessTable(std::string_view bytes) {
  if (!validUtf8(bytes)) return std::nullopt;
  std::vector<ProcessRow> rows;
  size_t start = 0;
  while (start < bytes.size()) {
    size_t end = bytes.find('\n', start);
    if (end == std::string_view::npos) end = bytes.size();
    std::string_view line = trimSpacesTabs(bytes.substr(start, end - start));
    start = end + 1;
    if (line.empty() || line.substr(0, 3) == "PID") continue;
    // Two fields split on runs of spaces; the rest of the line, from just after the space
    // that ended the second field (further spaces included), is the command.
    std::string_view fields[2];
    size_t pos = 0;
    bool enough = true;
    for (auto& field : fields) {
      while (pos < line.size() && line[pos] == ' ') ++pos;
      const size_t b = pos;
      while (pos < line.size() && line[pos] != ' ') ++pos;
      field = line.substr(b, pos - b);
      // A field that runs to the end of the line leaves no room for a command, so the row is
      // dropped.
      if (field.empty() || pos >= line.size()) {
        enough = false;
        break;
      }
    }
    if (!enough) continue;
    std::string_view command = line.substr(pos + 1);
    if (command.empty()) continue;
    ProcessRow row;
    if (!parseInt32(fields[0], row.pid) || !parseInt32(fields[1], row.ppid)) continue;
    row.command = lowercased(command);
    rows.push_back(std::move(row));
  }
  return rows;
}

std::optional<std::vector<ProcessRow>> readProcessTable(system::ProcessTable& table) {
  std::string bytes;
  // A failed run parses as empty input, which passes the UTF-8 check and so yields an empty list
  // rather than nullopt.
  if (!table.runPs(bytes)) bytes.clear();
  return parseProcessTable(bytes);
}

// A parent that never appears as a pid in the rows still gets an entry, so withDescendants can
// start from any identifier.
std::map<int32_t, std::vector<int32_t>> childMap(const std::vector<ProcessRow>& rows) {
  std::map<int32_t, std::vector<int32_t>> children;
  for (const auto& r : rows) children[r.ppid].push_back(r.pid);
  return children;
}

// The safari and chrome flags put those words first. Each listed word found as a substring of the
// lowercased command is then appended, so a word can appear twice. "pro tools" also matches the
// spaceless "protools". Example: a command containing "reaper", with both flags false, gives just
// "reaper".
std::vector<std::string> commandKeywords(std::string_view command, bool safari, bool chrome) {
  std::vector<std::string> keywords;
  if (safari) keywords.push_back("safari");
  if (chrome) keywords.push_back("chrome");
  for (const char* k : {"spotify", "safari", "logic", "ableton", "chrome", "pro tools", "reaper",
                        "fl studio", "cubase", "studio one"}) {
    const std::string_view kw = k;
    const bool hit = kw == "pro tools" ? (command.find("protools") != std::string_view::npos ||
                                          command.find("pro tools") != std::string_view::npos)
                                       : command.find(kw) != std::string_view::npos;
    if (hit) keywords.emplace_back(kw);
  }
  return keywords;
}

// Depth-first walk with an explicit stack. The visited set stops cycles and repeated children.
// Seeds with no children are still returned.
std::set<int32_t> withDescendants(const std::set<int32_t>& seeds,
                                  const std::map<int32_t, std::vector<int32_t>>& children) {
  std::vector<int32_t> stack(seeds.begin(), seeds.end());
  std::set<int32_t> visited;
  while (!stack.empty()) {
    const int32_t pid = stack.back();
    stack.pop_back();
    if (!visited.insert(pid).second) continue;
    auto it = children.find(pid);
    if (it == children.end()) continue;
    for (int32_t child : it->second)
      if (!visited.count(child)) stack.push_back(child);
  }
  return visited;
}

// Starts from the target. When the target is Safari or Chrome, it adds every workspace application
// sharing that browser word. It then adds all descendants in the ps table. Last, it adds any ps
// row whose command contains the browser word or a keyword from the target's own command line.
std::set<int32_t> appProcessPIDs(TapPlatform& platform, int32_t targetPID) {
  std::set<int32_t> pids{targetPID};
  std::vector<workspace::RunningApplication> apps;
  const AppIdentity target = identityOf(platform.workspace, targetPID, apps);
  const bool safari = target.name.find("safari") != std::string::npos ||
                      target.bundleId.find("safari") != std::string::npos;
  const bool chrome = target.name.find("chrome") != std::string::npos ||
                      target.bundleId.find("chrome") != std::string::npos;
  if (safari || chrome) {
    // Safari wins when both words match, so only one browser family is widened.
    const char* word = safari ? "safari" : "chrome";
    for (const auto& a : apps)
      if (lowercased(a.localizedName.value_or("")).find(word) != std::string::npos ||
          lowercased(a.bundleIdentifier.value_or("")).find(word) != std::string::npos)
        pids.insert(a.processIdentifier);
  }
  auto rows = readProcessTable(platform.processTable);
  // Without a ps table, only the workspace matches are returned; descendants and keyword matches
  // both need it.
  if (!rows) return pids;
  std::vector<std::string> keywords;
  if (safari) keywords.push_back("safari");
  if (chrome) keywords.push_back("chrome");
  for (const auto& r : *rows)
    if (r.pid == targetPID) {
      auto own = commandKeywords(r.command, false, false);
      keywords.insert(keywords.end(), own.begin(), own.end());
    }
  // Descendants are taken before keyword matching, so processes added by keyword do not bring in
  // their own children.
  pids = withDescendants(pids, childMap(*rows));
  if (!keywords.empty())
    for (const auto& r : *rows)
      for (const auto& k : keywords)
        if (r.command.find(k) != std::string::npos) {
          pids.insert(r.pid);
          break;
        }
  return pids;
}

// Combines two lookups: every process object whose reported pid is in the set, and each pid's
// direct translation. The std::set removes duplicates and yields objects in ascending order. A
// failed object-list query leaves only the direct translations.
std::vector<audio::ObjectID> translatePIDsToAudioObjects(audio::ProcessTapSystem& sys,
                                                         const std::set<int32_t>& pids) {
  std::set<audio::ObjectID> found;
  std::vector<audio::ObjectID> objects;
  if (sys.getProcessObjectList(objects) != 0) objects.clear();
  for (audio::ObjectID object : objects) {
    int32_t pid = 0;
    if (sys.getProcessPID(object, pid) == 0 && pids.count(pid)) found.insert(object);
  }
  for (int32_t pid : pids)
    if (auto object = getProcessAudioObjectID(sys, pid)) found.insert(*object);
  return std::vector<audio::ObjectID>(found.begin(), found.end());
}

// A zero object is treated like a failed translation, so callers never receive 0.
std::optional<audio::ObjectID> getProcessAudioObjectID(audio::ProcessTapSystem& sys, int32_t pid) {
  audio::ObjectID object = 0;
  if (sys.translatePIDToProcessObject(pid, object) != 0 || object == 0) return std::nullopt;
  return object;
}

std::vector<audio::ObjectID> getAppAudioObjectIDs(TapPlatform& platform, int32_t targetPID) {
  return translatePIDsToAudioObjects(platform.audio, appProcessPIDs(platform, targetPID));
}

// Seeds are this process and its parent, plus every workspace application whose lowercased name or
// bundle identifier contains either product word. Any ps row whose command contains one of these
// words is then added. Everything below these seeds in the process tree follows.
std::set<int32_t> getAllTiraloAndSelfProcessPIDs(TapPlatform& platform) {
  std::set<int32_t> pids{platform.processTable.currentPID(), platform.processTable.parentPID()};
  for (const auto& a : platform.workspace.runningApplications()) {
    const std::string n = lowercased(a.localizedName.value_or(""));
    const std::string b = lowercased(a.bundleIdentifier.value_or(""));
    for (const char* word : {"tiralo", "sollavent"})
      if (n.find(word) != std::string::npos || b.find(word) != std::string::npos)
        pids.insert(a.processIdentifier);
  }
  auto rows = readProcessTable(platform.processTable);
  if (!rows) return pids;
  // "tiralo-instance" and "sollavent-instance" contain the plain words; they are listed
  // for what the markers mean, the test is the same.
  for (const auto& r : *rows)
    for (const char* marker : {"tiralo", "tiralo-instance", "sollavent", "sollavent-instance"})
      if (r.command.find(marker) != std::string::npos) {
        pids.insert(r.pid);
        break;
      }
  return withDescendants(pids, childMap(*rows));
}

std::vector<audio::ObjectID> getExcludedAudioObjectIDs(TapPlatform& platform) {
  return translatePIDsToAudioObjects(platform.audio, getAllTiraloAndSelfProcessPIDs(platform));
}

}  // namespace tiralo::tap
