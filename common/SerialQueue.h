// A serial work queue with its own thread, in the manner of a serial dispatch queue: blocks
// run one at a time in the order they become due; delayed blocks wait for their deadline
// on the monotonic clock. Used for control work that must never interleave (rebuilds,
// listener callbacks, stop).
#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace tiralo {

class SerialQueue {
 public:
  explicit SerialQueue(std::string label);
  // Blocks not yet run are dropped; a block that is running finishes before this returns.
  // Safe to call from a block on this queue (the thread then ends on its own).
  ~SerialQueue();
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  const std::string& label() const;
  void async(std::function<void()> block);
  void asyncAfter(std::chrono::milliseconds delay, std::function<void()> block);
  // Runs block on the queue and waits for it; runs it at once when called on the queue.
  void sync(const std::function<void()>& block);
  // Whether the caller is running on this queue.
  bool isCurrent() const;

  struct State;  // shared with the queue's thread, which may outlive the queue object

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tiralo
