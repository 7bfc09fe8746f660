// Helpers shared by the fuzz targets: the input as a file descriptor (the programs read their
// standard input through one) or as a path, and a sink for status lines.
#pragma once
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace tiralo::fuzz {

// A descriptor positioned at the start of a memory file holding data; -1 on failure. A
// memory file, not a pipe, so inputs larger than a pipe's buffer never block the target.
inline int inputFd(const uint8_t* data, size_t size) {
  const int fd = memfd_create("fuzz-input", MFD_CLOEXEC);
  if (fd < 0) return -1;
  size_t done = 0;
  while (done < size) {
    const ssize_t n = write(fd, data + done, size - done);
    if (n <= 0) {
      close(fd);
      return -1;
    }
    done += size_t(n);
  }
  lseek(fd, 0, SEEK_SET);
  return fd;
}

// A path that reads as the descriptor's file, for readers that take a file name.
inline std::string fdPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// Status and error lines are not what a fuzz run looks at.
inline FILE* devNull() {
  static FILE* sink = std::fopen("/dev/null", "w");
  return sink;
}

}  // namespace tiralo::fuzz
