// Runs the app audio output queue into a pipe the test reads, so a rule's enqueue calls
// can be checked as the packets they produce.
#pragma once
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "packet/Packet.h"
#include "tap/AudioOutput.h"

namespace tiralo::tap::test {

class QueueCapture {
 public:
  QueueCapture() {
    int fds[2];
    if (pipe(fds) != 0) abort();
    rd_ = fds[0];
    wr_ = fds[1];
    fcntl(rd_, F_SETFL, fcntl(rd_, F_GETFL) | O_NONBLOCK);
    signal(SIGPIPE, SIG_IGN);
    tiralo_audio_output_set_fd(wr_);
    tiralo_audio_output_start();
  }
  ~QueueCapture() {
    tiralo_audio_output_stop();
    close(rd_);
    close(wr_);
  }
  // Every packet written so far (waits for the writer to drain the ring).
  std::vector<PacketReader::Packet> packets() {
    for (int i = 0; i < 1000 && gQueue.tail.load() != gQueue.head.load(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    uint8_t buf[65536];
    for (;;) {
      ssize_t n = read(rd_, buf, sizeof buf);
      if (n <= 0) break;
      reader_.feed(buf, size_t(n));
    }
    std::vector<PacketReader::Packet> out;
    PacketReader::Packet p;
    while (reader_.next(p)) out.push_back(p);
    return out;
  }

 private:
  int rd_ = -1, wr_ = -1;
  PacketReader reader_;
};

}  // namespace tiralo::tap::test
