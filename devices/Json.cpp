#include <cstdio>

#include "devices/Ratectl.h"

namespace tiralo {

namespace {

// The two-character escapes; null for bytes written some other way.
const char* short_escape(unsigned char c) {
  switch (c) {
    case '\b':
      return "\\b";
    case '\t':
      return "\\t";
    case '\n':
      return "\\n";
    case '\f':
      return "\\f";
    case '\r':
      return "\\r";
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    default:
      return nullptr;
  }
}

}  // namespace

void tiralo_json_write_escaped(FILE* out, const char* text) {
  std::fputc('"', out);
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text ? text : ""); *p; ++p) {
    if (const char* escape = short_escape(*p)) {
      std::fputs(escape, out);
    } else if (*p < 0x20) {
      std::fprintf(out, "\\u%04x", unsigned(*p));
    } else {
      // 0x7F and the bytes of UTF-8 sequences go out as they are.
      std::fputc(*p, out);
    }
  }
  std::fputc('"', out);
}

void tiralo_json_print_escaped(const char* text) { tiralo_json_write_escaped(stdout, text); }

}  // namespace tiralo
