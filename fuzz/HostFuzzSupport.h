// What the plug-in host fuzz targets share: a main-thread loop without a window system whose
// posted work runs when the target drains it, standard output on /dev/null, and the frame
// stream of one input served by a host's own frame handler.
#pragma once
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <deque>
#include <memory>
#include <string>

#include "fuzz/FuzzSupport.h"
#include "platform/ui/EventLoop.h"
#include "pluginhost/FrameReader.h"

namespace tiralo::fuzz {

// Posted work waits here until drain(); timers and fd watches never fire; there is no display,
// so editor windows are never created (the hosts' "not available" path).
class QueueLoop : public ui::EventLoop {
 public:
  void post(Callback work) override { queue().push_back(std::move(work)); }
  uint64_t addTimer(uint32_t, Callback) override { return ++lastId_; }
  void removeTimer(uint64_t) override {}
  uint64_t watchFd(int, std::function<void(int)>) override { return ++lastId_; }
  void unwatchFd(uint64_t) override {}
  std::unique_ptr<ui::Window> createWindow(const ui::WindowOptions&, ui::WindowDelegate*) override {
    return nullptr;
  }
  [[noreturn]] void run() override { std::abort(); }

  // Runs the posted work in order, including work posted meanwhile.
  static void drain() {
    while (!queue().empty()) {
      Callback work = std::move(queue().front());
      queue().pop_front();
      work();
    }
  }

 private:
  static std::deque<Callback>& queue() {
    static std::deque<Callback> q;
    return q;
  }
  uint64_t lastId_ = 0;
};

inline std::unique_ptr<ui::EventLoop> makeQueueLoop() { return std::make_unique<QueueLoop>(); }

// Frames and events written to standard output go nowhere; status lines stay on standard
// error (libFuzzer's -close_fd_mask=2 silences them).
inline void discardStdout() {
  const int fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (fd >= 0 && fd != 1) {
    dup2(fd, 1);
    close(fd);
  }
}

// The frames of one input through the host's handler, then the commands they posted, as the
// main thread would run them. Returns how the stream ended.
// One reader (its buffers are allocated once, as in the programs) on a descriptor that each
// input's memory file takes over in turn.
inline pluginhost::FrameReader::Kind serveInput(const uint8_t* data, size_t size,
                                                pluginhost::FrameHandler& handler) {
  static const int slot = open("/dev/null", O_RDONLY | O_CLOEXEC);
  static pluginhost::FrameReader reader(slot);
  static pluginhost::FrameOutput output(1);
  const int fd = inputFd(data, size);
  if (fd < 0 || dup2(fd, slot) < 0) std::abort();
  close(fd);
  const auto end = pluginhost::serveFrames(reader, output, handler);
  QueueLoop::drain();
  return end;
}

}  // namespace tiralo::fuzz
