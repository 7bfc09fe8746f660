#include <cstdio>

#include "devices/Ratectl.h"

namespace tiralo {

void tiralo_json_write_escaped(FILE* out, const char* text) {
  std::fputc('"', out);
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text ? text : ""); *p;
       ++p) {
    unsigned char c = *p;
    switch (c) {
      case '\b': std::fputs("\\b", out); break;
      case '\t': std::fputs("\\t", out); break;
      case '\n': std::fputs("\\n", out); break;
      case '\f': std::fputs("\\f", out); break;
      case '\r': std::fputs("\\r", out); break;
      case '"': std::fputs("\\\"", out); break;
      case '\\': std::fputs("\\\\", out); break;
      default:
        if (c < 0x20) {
          std::fprintf(out, "\\u%04x", unsigned(c));
        } else {
          std::fputc(c, out);
        }
    }
  }
  std::fputc('"', out);
}

void tiralo_json_print_escaped(const char* text) { tiralo_json_write_escaped(stdout, text); }

}  // namespace tiralo
