// Status lines: one printf-style line per call, flushed at once, so the host
// application sees it the moment it is written.
#pragma once
#include <cstdio>

namespace tiralo {

// Writes the formatted text to the stream and flushes it. Returns false when the
// write or the flush failed (a closed reader, for example).
bool status_line(FILE* stream, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// Copies text into out (size bytes, always NUL-terminated) replacing CR and LF by spaces,
// so a name from outside cannot break a status line in two.
void copy_single_line(char* out, unsigned size, const char* text);

}  // namespace tiralo
