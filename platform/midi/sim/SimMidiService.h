// The stand-in MIDI service: sources are records, every emitted message is kept with the time
// it went out, failures come from the scenario, and the clocks run either in real time or
// exactly as a test moves them.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/midi/MidiService.h"

namespace tiralo::midi {

struct SimMidiOptions {
  // Manual: time stands still until advance(); otherwise the machine's clocks.
  bool manualClock = false;
  int64_t wallStartMicros = 1700000000000000;  // manual wall clock at host tick 0
  int clientStatus = 0;                        // non-zero: createClient fails with it
  int threadStatus = 0;                        // non-zero: startThread fails with it
  std::map<std::string, int> createFailures;   // source name -> status
  std::string logPath;                         // JSON line per operation when set
};

struct SimMidiRecord {
  std::string op;  // "create", "rename", "unique-id", "emit", "dispose"
  uint32_t source = 0;
  std::string name;
  int32_t uniqueId = 0;
  std::vector<uint8_t> bytes;
  uint64_t due = 0;    // emit: host ticks it was due
  uint64_t at = 0;     // host ticks it went out
  int64_t atWall = 0;  // wall-clock microseconds it went out
};

class SimMidiService : public MidiService {
 public:
  explicit SimMidiService(SimMidiOptions options = {});
  ~SimMidiService() override;

  int64_t wallMicros() override;
  uint64_t hostTicks() override;
  Timebase timebase() override { return {1, 1}; }
  void waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                 uint64_t deadline) override;
  int startThread(void (*fn)(void*), void* arg) override;
  void joinThread() override;
  int createClient(const char* name) override;
  void disposeClient() override;
  int createSource(const char* name, uint32_t* source) override;
  int setName(uint32_t source, const char* name) override;
  int setUniqueId(uint32_t source, int32_t uniqueId) override;
  void dropPending(uint32_t) override {}
  int disposeSource(uint32_t source) override;
  uint64_t leadTicks() override { return 0; }
  int emit(uint32_t source, const uint8_t* bytes, int length, uint64_t due) override;

  // Manual clock: moves both clocks forward.
  void advance(std::chrono::nanoseconds by);
  std::vector<SimMidiRecord> records();
  // Waits (real time) until pred holds for the records so far.
  bool waitForRecords(const std::function<bool(const std::vector<SimMidiRecord>&)>& pred,
                      std::chrono::milliseconds timeout);
  std::string clientName();
  bool clientOpen();

 private:
  void record(SimMidiRecord r);
  SimMidiOptions options_;
  std::mutex mutex_;
  std::condition_variable changed_;
  uint64_t manualTicks_ = 0;
  std::vector<SimMidiRecord> records_;
  std::map<uint32_t, std::string> sources_;
  uint32_t nextSource_ = 0x1000;
  std::string clientName_;
  bool clientOpen_ = false;
  std::thread thread_;
  FILE* log_ = nullptr;
};

// Options from the "midi" object of a scenario file (docs/sim-scenarios.md).
std::unique_ptr<SimMidiService> sim_midi_service_from_file(const std::string& path,
                                                           std::string& error);

}  // namespace tiralo::midi
