// Frames through a child process over pipes, one in flight at a time, as the host application
// sends them: the pieces the plug-in host benchmarks share.
#pragma once
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace tiralo::bench {

struct Child {
  pid_t pid = -1;
  int in = -1, out = -1;
};

// The child reads toChild on standard input, writes standard output into fromChild and sends
// standard error to /dev/null. O_CLOEXEC keeps the original pipe ends out of the new program,
// while the dup2 copies stay open. A failed pipe leaves pid -1, and a failed exec exits with 127.
inline Child spawn(const std::vector<std::string>& argv) {
  int toChild[2], fromChild[2];
  Child c;
  if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0) return c;
  c.pid = fork();
  if (c.pid == 0) {
    dup2(toChild[0], 0);
    dup2(fromChild[1], 1);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 2);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  close(toChild[0]);
  close(fromChild[1]);
  c.in = toChild[1];
  c.out = fromChild[0];
  return c;
}

inline void finish(Child& c) {
  // Closing the write end gives the child end of input before the wait.
  close(c.in);
  close(c.out);
  int status;
  waitpid(c.pid, &status, 0);
}

inline bool writeAll(int fd, const void* p, size_t n) {
  auto* b = static_cast<const uint8_t*>(p);
  while (n) {
    ssize_t w = write(fd, b, n);
    if (w <= 0) return false;
    b += w;
    n -= size_t(w);
  }
  return true;
}

inline bool readAll(int fd, void* p, size_t n) {
  auto* b = static_cast<uint8_t*>(p);
  while (n) {
    ssize_t r = read(fd, b, n);
    // End of file or an error before n bytes arrive gives false.
    if (r <= 0) return false;
    b += r;
    n -= size_t(r);
  }
  return true;
}

// One peer under measurement: its process and the frame it answers.
struct Peer {
  const char* name;
  std::vector<std::string> argv;
  Child child;
};

// reply must already have the expected size; exactly that many bytes are read back.
inline bool roundTrip(Child& c, const std::vector<uint8_t>& frame, std::vector<uint8_t>& reply) {
  return writeAll(c.in, frame.data(), frame.size()) && readAll(c.out, reply.data(), reply.size());
}

inline std::vector<uint8_t> pcmFrame(uint32_t frames) {
  // A 16-byte header of four 32-bit words comes first, then two floats per frame. The samples ramp
  // as i % 64 / 64: 0, 1/64 up to 63/64, then back to 0.
  std::vector<uint8_t> frame(16 + frames * 8);
  const uint32_t header[4] = {0x31485054, 0, frames, 2};
  std::memcpy(frame.data(), header, 16);
  for (uint32_t i = 0; i < frames * 2; ++i) {
    const float s = float(i % 64) / 64.f;
    std::memcpy(frame.data() + 16 + i * 4, &s, 4);
  }
  return frame;
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  // With an even count this is the upper middle value: {1, 2, 3, 4} gives 3.
  return v[v.size() / 2];
}

}  // namespace tiralo::bench
