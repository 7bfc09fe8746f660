// Process and audio-object discovery: which process objects carry one application's
// audio (its children, a browser's helpers, a studio application's engines), and which
// belong to the product itself (to be left out of device and system-wide capture).
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tap/TapPlatform.h"

namespace tiralo::tap {

struct ProcessRow {
  int32_t pid = 0;
  int32_t ppid = 0;
  std::string command;  // lowercased
  bool operator==(const ProcessRow&) const = default;
};

// Parses /bin/ps -A -o pid,ppid,command output; absent when the bytes are not UTF-8.
std::optional<std::vector<ProcessRow>> parseProcessTable(std::string_view bytes);
// Runs ps through the platform and parses it; absent when it cannot run or is not UTF-8.
std::optional<std::vector<ProcessRow>> readProcessTable(system::ProcessTable& table);

// Parent -> children, in table order.
std::map<int32_t, std::vector<int32_t>> childMap(const std::vector<ProcessRow>& rows);

// The keyword list for a target's own command line (browser keywords first).
std::vector<std::string> commandKeywords(std::string_view command, bool safari, bool chrome);

// Every identifier reachable from the seeds through the child map, seeds included.
std::set<int32_t> withDescendants(const std::set<int32_t>& seeds,
                                  const std::map<int32_t, std::vector<int32_t>>& children);

// The process identifiers of one application (before translation to objects).
std::set<int32_t> appProcessPIDs(TapPlatform& platform, int32_t targetPID);

std::vector<audio::ObjectID> translatePIDsToAudioObjects(audio::ProcessTapSystem& sys,
                                                         const std::set<int32_t>& pids);
std::vector<audio::ObjectID> getAppAudioObjectIDs(TapPlatform& platform, int32_t targetPID);
std::set<int32_t> getAllTiraloAndSelfProcessPIDs(TapPlatform& platform);
std::vector<audio::ObjectID> getExcludedAudioObjectIDs(TapPlatform& platform);
std::optional<audio::ObjectID> getProcessAudioObjectID(audio::ProcessTapSystem& sys, int32_t pid);

}  // namespace tiralo::tap
