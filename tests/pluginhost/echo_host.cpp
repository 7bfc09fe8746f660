// A plug-in host with no plug-in, for the protocol tests: it negates every sample, answers
// "getState" with a state event carrying the command's id, and otherwise speaks the protocol
// exactly as the real hosts do (READY line, exits, one stdout lock for replies and events).
#include <signal.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "pluginhost/FrameReader.h"

using namespace tiralo::pluginhost;

namespace {

std::mutex gQueueLock;
std::condition_variable gQueueReady;
std::deque<nlohmann::json> gQueue;
FrameOutput gOutput(1);

class Negate : public FrameHandler {
 public:
  void processBlock(float* samples, uint32_t frames) override {
    for (uint32_t i = 0; i < frames * channelCount; ++i) samples[i] = -samples[i];
  }
  void postCommand(nlohmann::json&& command) override {
    std::lock_guard<std::mutex> hold(gQueueLock);
    gQueue.push_back(std::move(command));
    gQueueReady.notify_one();
  }
};

}  // namespace

int main() {
  signal(SIGPIPE, SIG_IGN);
  static FrameReader reader(0);
  static Negate handler;
  note("READY {\"latencySamples\":0,\"name\":\"echo\"}");
  std::thread([] { runFrameLoop(reader, gOutput, handler); }).detach();
  for (;;) {
    std::unique_lock<std::mutex> lock(gQueueLock);
    gQueueReady.wait(lock, [] { return !gQueue.empty(); });
    nlohmann::json command = std::move(gQueue.front());
    gQueue.pop_front();
    lock.unlock();
    const auto cmd = command.find("cmd");
    if (cmd == command.end() || !cmd->is_string() || *cmd != "getState") continue;
    const auto id = command.find("id");
    gOutput.sendEvent({{"event", "state"},
                       {"state", "AAAA"},
                       {"id", id != command.end() && id->is_number() ? *id : nlohmann::json(0)}});
  }
}
