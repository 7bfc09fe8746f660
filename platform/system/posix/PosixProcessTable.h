// The process table on a POSIX system: the real /bin/ps, started with posix_spawn.
#pragma once
#include "platform/system/ProcessTable.h"

namespace tiralo::system {

class PosixProcessTable : public ProcessTable {
 public:
  bool runPs(std::string& out) override;
  int32_t currentPID() override;
  int32_t parentPID() override;
};

}  // namespace tiralo::system
