/*
 * Flushed status lines, and single-line copies of outside text into fixed buffers.
 */
#include "common/StatusLine.h"

#include <cstdarg>
#include <cstring>

namespace tiralo {

bool status_line(FILE* stream, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = std::vfprintf(stream, fmt, ap);
  va_end(ap);
  int f = std::fflush(stream);
  return n >= 0 && f == 0;
}

void copy_single_line(char* out, unsigned size, const char* text) {
  if (size == 0) return;
  std::strncpy(out, text ? text : "", size - 1);
  // strncpy writes no NUL when text fills all size - 1 bytes, so one is written here.
  out[size - 1] = '\0';
  for (char* p = out; *p; ++p) {
    if (*p == '\r' || *p == '\n') *p = ' ';
  }
}

}  // namespace tiralo
