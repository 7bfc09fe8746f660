// The process table, as /bin/ps prints it, and this process's place in it. Running the
// tool is the platform's part; reading its output is the caller's.
#pragma once
#include <cstdint>
#include <string>

namespace tiralo::system {

class ProcessTable {
 public:
  virtual ~ProcessTable() = default;
  // Runs /bin/ps -A -o pid,ppid,command, reads its standard output to the end, waits for
  // it. False when it could not be started (out is then empty). The bytes are as the
  // tool wrote them: not necessarily valid UTF-8.
  virtual bool runPs(std::string& out) = 0;
  virtual int32_t currentPID() = 0;
  virtual int32_t parentPID() = 0;
};

}  // namespace tiralo::system
