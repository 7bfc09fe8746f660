// The limit for the plug-in host round trip: copies standard input to standard output.
#include <unistd.h>

int main() {
  static char buffer[1 << 16];
  for (;;) {
    const ssize_t n = read(0, buffer, sizeof buffer);
    if (n <= 0) return 0;
    for (ssize_t at = 0; at < n;) {
      const ssize_t w = write(1, buffer + at, size_t(n - at));
      if (w <= 0) return 0;
      at += w;
    }
  }
}
