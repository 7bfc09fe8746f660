// tiralo-person-mask's frame loop on the stand-in vision service: TPM1 frames of any size and
// content, with the masks the service gives drawn at other sizes than the frame's, missing or
// failing. The first four input bytes choose the service's behaviour, the rest is the stream.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include "fuzz/FuzzSupport.h"
#include "mask/PersonMask.h"
#include "platform/vision/sim/SimVision.h"

using namespace tiralo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  vision::SimVisionScenario s;
  s.personChannel = data[0] & 3;
  s.subjectChannel = int((data[0] >> 2) & 7) % 5 - 1;  // -1: no subject mask
  if (data[0] & 0x20) s.personMissing.insert(1);
  if (data[0] & 0x40) s.personErrors[0] = "scripted\nfailure";
  if (data[0] & 0x80) s.subjectFailures.insert(0);
  s.personWidth = data[1];
  s.personHeight = data[2];
  s.subjectWidth = s.subjectHeight = data[3];
  vision::SimVision service(s);

  static const int out = open("/dev/null", O_WRONLY | O_CLOEXEC);
  const int in = fuzz::inputFd(data + 4, size - 4);
  if (in < 0 || out < 0) std::abort();
  mask::PersonMaskHelper helper(service, in, out, fuzz::devNull());
  const int status = helper.run();
  close(in);
  if (status != 0 && status != 2) __builtin_trap();
  return 0;
}
