/*
 * Holds the helpers the tap runners share: status lines on stderr, random UUID strings, a listener
 * on a tap's format, immediate process exit and sample-rate checks. TapFormatWatch keeps one
 * listener registration, recorded only when registration succeeds. unwatch does nothing when
 * nothing was recorded. The build must define TIRALO_REVERSE_DNS.
 */
#include "tap/Support.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <random>

#ifndef TIRALO_REVERSE_DNS
#error "TIRALO_REVERSE_DNS must be set by the build"
#endif

namespace tiralo::tap {

const char* reverseDNS() { return TIRALO_REVERSE_DNS; }

void statusLine(const std::string& text) {
  // Flushed at once so each line reaches the reader even if exitProcessNow follows.
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

std::string oneLine(const std::string& text) {
  std::string out = text;
  for (char& c : out)
    if (c == '\n' || c == '\r') c = ' ';
  return out;
}

void emitUnsupportedOSSignal(const std::string& feature) {
  statusLine("UNSUPPORTED_OS: " + feature +
             " requires macOS 14.2 or later. This Mac is running an older version of macOS.\n");
}

// Fills 16 bytes from four 32-bit draws, low byte first, and prints them as uppercase hex in
// 8-4-4-4-12 groups.
std::string newUuidString() {
  std::random_device rd;
  uint8_t b[16];
  for (int i = 0; i < 16; i += 4) {
    const uint32_t v = rd();
    for (int k = 0; k < 4; ++k) b[i + k] = uint8_t(v >> (8 * k));
  }
  b[6] = uint8_t((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = uint8_t((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 grouping.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex[b[i] >> 4];
    out += hex[b[i] & 15];
  }
  return out;
}

namespace {
constexpr audio::PropertyAddress kTapFormatAddress{audio::tapprop::kTapFormat, audio::Scope::Global,
                                                   0};
}

void TapFormatWatch::watch(audio::ProcessTapSystem& sys, audio::ObjectID tap, SerialQueue& queue,
                           std::function<void()> changed) {
  audio::ListenerToken token = 0;
  const audio::Status status = sys.addPropertyListenerBlock(
      tap, kTapFormatAddress, queue,
      [changed = std::move(changed)](uint32_t, const audio::PropertyAddress*) { changed(); },
      token);
  // On failure nothing is recorded.
  if (status != 0) return;
  tap_ = tap;
  token_ = token;
}

void TapFormatWatch::unwatch(audio::ProcessTapSystem& sys, SerialQueue& queue) {
  if (tap_ == 0) return;
  sys.removePropertyListenerBlock(tap_, kTapFormatAddress, queue, token_);
  tap_ = 0;
  token_ = 0;
}

void exitProcessNow(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  // _exit skips atexit handlers and static destructors, so both stdio streams are flushed by hand
  // first.
  _exit(status);
}

// Truncates before the range check: 44100.9 gives 44100, 7999.9 truncates to 7999 and is rejected,
// and NaN or infinity is rejected.
bool usableRate(double rate, uint32_t& out) {
  if (!std::isfinite(rate)) return false;
  const double whole = std::trunc(rate);
  if (whole < 8000 || whole > 192000) return false;
  out = uint32_t(whole);
  return true;
}

// True only when the tap exists, its format reads, and its rate is usable and differs. A failed
// read or an unusable rate counts as no change.
bool tapRateChanged(audio::ProcessTapSystem& sys, audio::ObjectID tap, uint32_t current) {
  if (tap == 0) return false;
  audio::TapFormat format;
  uint32_t rate = 0;
  return sys.getTapFormat(tap, format) == 0 && usableRate(format.sampleRate, rate) &&
         rate != current;
}

}  // namespace tiralo::tap
