// Helpers the tap's runners share: status lines, the OS signal, identifiers, process exit.
#pragma once
#include <functional>
#include <string>

#include "common/SerialQueue.h"
#include "platform/audio/ProcessTaps.h"

namespace tiralo::tap {

// The product's reverse-DNS prefix (a build setting).
const char* reverseDNS();

// Writes the text (which ends in a newline) to standard error and flushes it.
void statusLine(const std::string& text);

// A name from outside, made safe to put inside one status line (CR/LF become spaces).
std::string oneLine(const std::string& text);

// "UNSUPPORTED_OS: <feature> requires macOS 14.2 or later. ..." on standard error.
void emitUnsupportedOSSignal(const std::string& feature);

// A random UUID in its canonical upper-case text form.
std::string newUuidString();

// Ends the process at once with the status, after flushing standard output and error;
// no destructors run, so threads still working cannot trip over torn-down state.
[[noreturn]] void exitProcessNow(int status);

// The listener on one tap's format ('tfmt', global scope), delivered on a runner's control
// queue, so that a change of the rate the tap runs at reaches the runner. Held by the
// runner on that queue; a failed add leaves nothing to remove.
// A format rate is taken when its whole part lies in 8000..192000; out is untouched otherwise.
bool usableRate(double rate, uint32_t& out);
// Whether tap's format now reports a usable rate other than current (false when unreadable).
bool tapRateChanged(audio::ProcessTapSystem& sys, audio::ObjectID tap, uint32_t current);

class TapFormatWatch {
 public:
  void watch(audio::ProcessTapSystem& sys, audio::ObjectID tap, SerialQueue& queue,
             std::function<void()> changed);
  void unwatch(audio::ProcessTapSystem& sys, SerialQueue& queue);

 private:
  audio::ObjectID tap_ = 0;
  audio::ListenerToken token_ = 0;
};

}  // namespace tiralo::tap
