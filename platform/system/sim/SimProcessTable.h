// The stand-in process table: /bin/ps output and this process's identifiers from the
// scenario section "processTable" (docs/sim-scenarios.md).
#pragma once
#include <memory>
#include <string>

#include "platform/system/ProcessTable.h"

namespace tiralo::system {

struct SimProcessTableConfig {
  std::string output;  // the bytes ps writes
  bool startFails = false;
  int32_t selfPid = 0;    // 0: the real one
  int32_t parentPid = 0;  // 0: the real one
};

class SimProcessTable : public ProcessTable {
 public:
  explicit SimProcessTable(SimProcessTableConfig config) : config_(std::move(config)) {}
  bool runPs(std::string& out) override;
  int32_t currentPID() override;
  int32_t parentPID() override;

 private:
  SimProcessTableConfig config_;
};

std::unique_ptr<SimProcessTable> sim_process_table_from_json(const std::string& sectionJson,
                                                             std::string& error);
std::unique_ptr<SimProcessTable> sim_process_table_from_file(const std::string& path,
                                                             std::string& error);

}  // namespace tiralo::system
