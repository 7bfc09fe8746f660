// The TLRP command stream as tiralo-remote-producer reads it: the whole run (segment open,
// heartbeat thread, command loop, shutdown) with the input as its standard input.
#include <unistd.h>

#include <string>

#include "fuzz/FuzzSupport.h"
#include "producer/RemoteProducer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A name of this process's own, so parallel fuzz jobs and the machine's producer stay apart.
  static const std::string name = "/tiralo_fuzz_voice_" + std::to_string(getpid());
  const int fd = tiralo::fuzz::inputFd(data, size);
  if (fd < 0) return 0;
  const int status = tiralo::producer_run(fd, tiralo::fuzz::devNull(), name.c_str());
  close(fd);
  if (status != tiralo::kProducerExitOk && status != tiralo::kProducerExitProtocol &&
      status != tiralo::kProducerExitNoMemory) {
    __builtin_trap();  // the segment opened fine: any other status is a fault
  }
  return 0;
}
