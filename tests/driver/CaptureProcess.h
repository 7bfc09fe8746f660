// A recording client run as the host application runs it: tiralo-hardware-input as a child
// process, its packets decoded as they arrive and time-stamped on arrival, so a test can
// tell when each captured frame reached the host.
#pragma once
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "packet/Packet.h"

extern char** environ;

namespace tiralo::drivertest {

class CaptureProcess {
 public:
  using Clock = std::chrono::steady_clock;
  struct Packet {
    Clock::time_point at;  // arrival at this end of the pipe
    uint64_t firstFrame;   // index of its first frame in the stream
    uint32_t frames;
  };

  // env: extra NAME=value entries for the child.
  bool Start(const std::string& path, const std::vector<std::string>& args,
             const std::vector<std::string>& env) {
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    std::vector<std::string> envs;
    for (char** e = environ; *e != nullptr; ++e) envs.push_back(*e);
    envs.insert(envs.end(), env.begin(), env.end());
    std::vector<char*> envp;
    for (auto& s : envs) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argStrings{path};
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : argStrings) argv.push_back(s.data());
    argv.push_back(nullptr);
    int rc = posix_spawn(&pid_, path.c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    close(err[1]);
    if (rc != 0) {
      close(out[0]);
      close(err[0]);
      pid_ = -1;
      return false;
    }
    outFd_ = out[0];
    errFd_ = err[0];
    samples_.reserve(size_t(48000) * 60);
    reader_ = std::thread([this] { ReadMain(); });
    return true;
  }

  ~CaptureProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      int st;
      waitpid(pid_, &st, 0);
    }
    stop_.store(true);
    if (reader_.joinable()) reader_.join();
  }

  // Waits for the line beginning "READY:" on standard error.
  bool WaitReady(std::chrono::milliseconds timeout) {
    auto end = Clock::now() + timeout;
    while (Clock::now() < end) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (stderr_.find("READY:") != std::string::npos) return true;
        if (errClosed_) return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  // SIGINT, then the exit status (-1 when it had to be killed).
  int Stop() {
    if (pid_ <= 0) return -1;
    kill(pid_, SIGINT);
    int st = 0;
    for (int i = 0; i < 500; ++i) {
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }

  std::string StderrText() {
    std::lock_guard<std::mutex> lock(mu_);
    return stderr_;
  }
  // The left channel of everything captured so far, and the packets that carried it.
  std::vector<float> Left() {
    std::lock_guard<std::mutex> lock(mu_);
    return samples_;
  }
  std::vector<Packet> Packets() {
    std::lock_guard<std::mutex> lock(mu_);
    return packets_;
  }
  bool Corrupt() {
    std::lock_guard<std::mutex> lock(mu_);
    return reader.corrupt();
  }
  uint32_t Channels() {
    std::lock_guard<std::mutex> lock(mu_);
    return channels_;
  }

 private:
  void ReadMain() {
    std::vector<uint8_t> buf(1 << 16);
    PacketReader::Packet p;
    while (!stop_.load()) {
      pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
      if (outFd_ < 0 && errFd_ < 0) break;
      if (poll(fds, 2, 20) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t r = read(fds[i].fd, buf.data(), buf.size());
        const auto at = Clock::now();
        std::lock_guard<std::mutex> lock(mu_);
        if (r <= 0) {
          close(fds[i].fd);
          if (i == 0) {
            outFd_ = -1;
          } else {
            errFd_ = -1;
            errClosed_ = true;
          }
          continue;
        }
        if (i == 1) {
          stderr_.append(reinterpret_cast<char*>(buf.data()), size_t(r));
          continue;
        }
        reader.feed(buf.data(), size_t(r));
        while (reader.next(p)) {
          const uint32_t ch = p.header.channels;
          const uint32_t frames = ch ? uint32_t(p.samples.size() / ch) : 0;
          channels_ = ch;
          packets_.push_back({at, uint64_t(samples_.size()), frames});
          for (uint32_t f = 0; f < frames; ++f) samples_.push_back(p.samples[size_t(f) * ch]);
        }
      }
    }
  }

  pid_t pid_ = -1;
  int outFd_ = -1;
  int errFd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread reader_;
  std::mutex mu_;
  PacketReader reader;
  std::string stderr_;
  bool errClosed_ = false;
  uint32_t channels_ = 0;
  std::vector<float> samples_;
  std::vector<Packet> packets_;
};

}  // namespace tiralo::drivertest
