/*
 * Records MIDI client operations instead of sending them. Sources live in a map keyed by ids
 * counted up from 0x1000, and each operation becomes a SimMidiRecord stamped with both clocks and,
 * when a log is open, written as a JSON line. One mutex guards the manual clock, the records, the
 * sources and the client state, and changed_ wakes waitForRecords after each record. In manual
 * mode both clocks read manualTicks_, which only advance moves. The failures to return come from
 * the options, which sim_midi_service_from_file fills from a scenario's "midi" object.
 */
#include "platform/midi/sim/SimMidiService.h"

#include <sys/time.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <nlohmann/json.hpp>

namespace tiralo::midi {

SimMidiService::SimMidiService(SimMidiOptions options) : options_(std::move(options)) {
  if (!options_.logPath.empty()) log_ = std::fopen(options_.logPath.c_str(), "w");
}

SimMidiService::~SimMidiService() {
  // A thread started by startThread has to end on its own, because the destructor waits for it.
  if (thread_.joinable()) thread_.join();
  if (log_) std::fclose(log_);
}

int64_t SimMidiService::wallMicros() {
  if (options_.manualClock) {
    std::lock_guard<std::mutex> lock(mutex_);
    // manualTicks_ counts nanoseconds, so the wall clock moves by ticks/1000: after
    // advance(2500000ns) it reads wallStartMicros + 2500.
    return options_.wallStartMicros + int64_t(manualTicks_ / 1000u);
  }
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return int64_t(tv.tv_sec) * 1000000 + tv.tv_usec;
}

uint64_t SimMidiService::hostTicks() {
  if (options_.manualClock) {
    std::lock_guard<std::mutex> lock(mutex_);
    return manualTicks_;
  }
  return host_ticks();
}

void SimMidiService::waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                               uint64_t deadline) {
  if (options_.manualClock) {
    // Time moves only when the test says so: look again soon rather than sleep on a clock
    // that does not run.
    cv.wait_for(lock, std::chrono::milliseconds(1));
    return;
  }
  // UINT64_MAX means there is no deadline, so only a notification ends the wait.
  if (deadline == UINT64_MAX) {
    cv.wait(lock);
    return;
  }
  // steady_clock is CLOCK_MONOTONIC, the host clock here.
  cv.wait_until(lock, std::chrono::steady_clock::time_point(std::chrono::nanoseconds(deadline)));
}

int SimMidiService::startThread(void (*fn)(void*), void* arg) {
  // A configured threadStatus is returned without starting anything, so thread_ stays unjoinable.
  if (options_.threadStatus != 0) return options_.threadStatus;
  thread_ = std::thread(fn, arg);
  return 0;
}

void SimMidiService::joinThread() {
  if (thread_.joinable()) thread_.join();
}

int SimMidiService::createClient(const char* name) {
  // The status is checked before any state changes, so a failing createClient leaves the name and
  // the open flag as they were.
  if (options_.clientStatus != 0) return options_.clientStatus;
  std::lock_guard<std::mutex> lock(mutex_);
  clientName_ = name;
  clientOpen_ = true;
  return 0;
}

void SimMidiService::disposeClient() {
  std::lock_guard<std::mutex> lock(mutex_);
  clientOpen_ = false;
}

int SimMidiService::createSource(const char* name, uint32_t* source) {
  // The failure is looked up by name before an id is taken, so a refused creation uses no id and
  // leaves no record.
  auto failure = options_.createFailures.find(name);
  if (failure != options_.createFailures.end()) return failure->second;
  uint32_t id;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    id = nextSource_++;
    sources_[id] = name;
  }
  SimMidiRecord r;
  r.op = "create";
  r.source = id;
  r.name = name;
  record(std::move(r));
  *source = id;
  return 0;
}

int SimMidiService::setName(uint32_t source, const char* name) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!sources_.count(source)) return -1;
    sources_[source] = name;
  }
  SimMidiRecord r;
  r.op = "rename";
  r.source = source;
  r.name = name;
  record(std::move(r));
  return 0;
}

int SimMidiService::setUniqueId(uint32_t source, int32_t uniqueId) {
  SimMidiRecord r;
  r.op = "unique-id";
  r.source = source;
  r.uniqueId = uniqueId;
  record(std::move(r));
  return 0;
}

int SimMidiService::disposeSource(uint32_t source) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // erase returns 0 for an id that is not present, so a second dispose of the same id returns -1
    // and records nothing.
    if (!sources_.erase(source)) return -1;
  }
  SimMidiRecord r;
  r.op = "dispose";
  r.source = source;
  record(std::move(r));
  return 0;
}

int SimMidiService::emit(uint32_t source, const uint8_t* bytes, int length, uint64_t due) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!sources_.count(source)) return -1;
  }
  SimMidiRecord r;
  r.op = "emit";
  r.source = source;
  r.bytes.assign(bytes, bytes + length);
  r.due = due;
  record(std::move(r));
  return 0;
}

void SimMidiService::record(SimMidiRecord r) {
  // The clocks are read before mutex_ is taken because in manual mode hostTicks and wallMicros
  // lock it themselves, and std::mutex cannot be locked twice by one thread. For the same reason,
  // every caller releases its lock before calling record.
  r.at = hostTicks();
  r.atWall = wallMicros();
  std::lock_guard<std::mutex> lock(mutex_);
  if (log_) {
    nlohmann::json j = {{"op", r.op}, {"source", r.source}};
    // Only the fields that the op fills are logged. An emit line carries its bytes as two
    // upper-case hex digits per byte (0x90 0x3C gives "903C") and also its wall time.
    if (r.op == "create" || r.op == "rename") j["name"] = r.name;
    if (r.op == "unique-id") j["uniqueId"] = r.uniqueId;
    if (r.op == "emit") {
      std::string hex;
      static const char* digits = "0123456789ABCDEF";
      for (uint8_t b : r.bytes) {
        hex += digits[b >> 4];
        hex += digits[b & 15];
      }
      j["bytes"] = hex;
      j["atWall"] = r.atWall;
    }
    std::fprintf(log_, "%s\n", j.dump().c_str());
    std::fflush(log_);
  }
  records_.push_back(std::move(r));
  // Wakes every waitForRecords caller so that it tests its predicate again on the new list.
  changed_.notify_all();
}

void SimMidiService::advance(std::chrono::nanoseconds by) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The step happens under the mutex, so hostTicks and wallMicros see it together, and waitUntil
  // callers notice it at their next 1 ms poll.
  manualTicks_ += uint64_t(by.count());
}

std::vector<SimMidiRecord> SimMidiService::records() {
  std::lock_guard<std::mutex> lock(mutex_);
  return records_;
}

bool SimMidiService::waitForRecords(
    const std::function<bool(const std::vector<SimMidiRecord>&)>& pred,
    std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  // pred runs under mutex_ on the live list, so it must not call back into this service. The
  // result is false if pred still fails when the timeout ends.
  return changed_.wait_for(lock, timeout, [&] { return pred(records_); });
}

std::string SimMidiService::clientName() {
  std::lock_guard<std::mutex> lock(mutex_);
  return clientName_;
}

bool SimMidiService::clientOpen() {
  std::lock_guard<std::mutex> lock(mutex_);
  return clientOpen_;
}

namespace {

// A status in a scenario: an integer that fits an int. A float or a bigger number is refused
// rather than converted (a float beyond the int range does not convert at all).
bool read_status(const nlohmann::json& j, const std::string& where, int& out,
                 std::string& error) {
  if (!j.is_number_integer()) {
    error = where + ": expected a status (an integer)";
    return false;
  }
  // A signed value is range-checked as int64 and an unsigned one as uint64. For example, -5
  // passes, 3000000000 fails the INT32_MAX test, and 1.5 was already refused above.
  const bool negative = !j.is_number_unsigned() && j.get<int64_t>() < 0;
  if (negative ? j.get<int64_t>() < INT32_MIN : j.get<uint64_t>() > uint64_t(INT32_MAX)) {
    error = where + ": status out of 32-bit range";
    return false;
  }
  out = int(j.get<int64_t>());
  return true;
}

}  // namespace

std::unique_ptr<SimMidiService> sim_midi_service_from_file(const std::string& path,
                                                           std::string& error) {
  std::ifstream in(path);
  if (!in) {
    error = "cannot open " + path;
    return nullptr;
  }
  SimMidiOptions options;
  try {
    const nlohmann::json doc = nlohmann::json::parse(in);
    // A file without "midi" reads as an empty object, so every option keeps its default.
    // manualClock and wallStartMicros are never set from a file.
    const nlohmann::json midi = doc.value("midi", nlohmann::json::object());
    static const char* const kKeys[] = {"clientStatus", "threadStatus", "log", "createFailures"};
    for (const auto& [key, value] : midi.items()) {
      // Every key is checked before any is read, so a misspelt key fails the whole file instead of
      // being ignored.
      if (std::find(std::begin(kKeys), std::end(kKeys), key) == std::end(kKeys)) {
        error = "midi." + key + ": unknown key";
        return nullptr;
      }
    }
    if (midi.contains("clientStatus") &&
        !read_status(midi["clientStatus"], "midi.clientStatus", options.clientStatus, error))
      return nullptr;
    if (midi.contains("threadStatus") &&
        !read_status(midi["threadStatus"], "midi.threadStatus", options.threadStatus, error))
      return nullptr;
    options.logPath = midi.value("log", std::string());
    if (midi.contains("createFailures")) {
      for (const auto& [name, status] : midi["createFailures"].items()) {
        if (!read_status(status, "midi.createFailures." + name, options.createFailures[name],
                         error))
          return nullptr;
      }
    }
  } catch (const std::exception& e) {
    // JSON parse and type errors end here: the message becomes error and no service is made.
    error = e.what();
    return nullptr;
  }
  return std::make_unique<SimMidiService>(std::move(options));
}

}  // namespace tiralo::midi
