// The process table from the system's own /bin/ps.
#pragma once
#include "platform/system/ProcessTable.h"

namespace tiralo::system {

class PsProcessTable : public ProcessTable {
 public:
  bool runPs(std::string& out) override;
  int32_t currentPID() override;
  int32_t parentPID() override;
};

}  // namespace tiralo::system
