// The TLRP command stream as tiralo-remote-producer reads it: the whole run (segment open,
// heartbeat thread, command loop, shutdown) with the input as its standard input.
#include <time.h>
#include <unistd.h>

#include <string>

#include "fuzz/FuzzSupport.h"
#include "producer/RemoteProducer.h"

// The heartbeat thread sleeps 50 ms between beats and the run ends by joining it, which would
// hold every input for up to 50 ms. In this binary a sleep lasts at most 1 ms: the beats come
// faster (more interleavings with the command loop), the code is the program's own.
extern "C" int nanosleep(const struct timespec* request, struct timespec* remaining) {
  struct timespec shortened = *request;
  if (shortened.tv_sec > 0 || shortened.tv_nsec > 1000000) shortened = {0, 1000000};
  return clock_nanosleep(CLOCK_MONOTONIC, 0, &shortened, remaining);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Nothing reads the segment here, so an orderly end need not wait 200 ms for readers to
  // play the last frames: that wait alone held every input that wrote voice.
  tiralo::gProducerDrainMs = 0;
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
