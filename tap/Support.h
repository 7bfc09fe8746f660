// Helpers the tap's runners share: status lines, the OS signal, identifiers, process exit.
#pragma once
#include <string>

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

}  // namespace tiralo::tap
