#include "common/SerialQueue.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace tiralo {

struct SerialQueue::State {
  std::string label;
  std::mutex m;
  std::condition_variable cv;
  // Keyed by (deadline, sequence): due order, then submission order.
  std::map<std::pair<std::chrono::steady_clock::time_point, uint64_t>, std::function<void()>>
      blocks;
  uint64_t sequence = 0;
  bool closing = false;
  bool busy = false;  // a block is running
  std::thread::id worker;
};

namespace {

void run_queue(std::shared_ptr<SerialQueue::State> s) {
  std::unique_lock<std::mutex> lock(s->m);
  for (;;) {
    if (s->closing) return;
    if (s->blocks.empty()) {
      s->cv.wait(lock);
      continue;
    }
    auto it = s->blocks.begin();
    // A copy: wait_until reads the deadline again on waking, when the entry (cleared by the
    // destructor, or run by then) may be gone.
    const auto due = it->first.first;
    if (due > std::chrono::steady_clock::now()) {
      s->cv.wait_until(lock, due);
      continue;
    }
    std::function<void()> block = std::move(it->second);
    s->blocks.erase(it);
    s->busy = true;
    lock.unlock();
    block();
    block = nullptr;  // captured references go before the lock is taken again
    lock.lock();
    s->busy = false;
    s->cv.notify_all();
  }
}

}  // namespace

SerialQueue::SerialQueue(std::string label) : state_(std::make_shared<State>()) {
  state_->label = std::move(label);
  std::thread t(run_queue, state_);
  state_->worker = t.get_id();
  t.detach();
}

SerialQueue::~SerialQueue() {
  std::unique_lock<std::mutex> lock(state_->m);
  state_->closing = true;
  state_->blocks.clear();
  state_->cv.notify_all();
  // What the running block refers to may go with the queue's owner: let it finish first.
  if (!isCurrent()) state_->cv.wait(lock, [&] { return !state_->busy; });
}

const std::string& SerialQueue::label() const { return state_->label; }

void SerialQueue::async(std::function<void()> block) {
  asyncAfter(std::chrono::milliseconds(0), std::move(block));
}

void SerialQueue::asyncAfter(std::chrono::milliseconds delay, std::function<void()> block) {
  std::lock_guard<std::mutex> lock(state_->m);
  if (state_->closing) return;
  state_->blocks.emplace(
      std::make_pair(std::chrono::steady_clock::now() + delay, state_->sequence++),
      std::move(block));
  state_->cv.notify_all();
}

void SerialQueue::sync(const std::function<void()>& block) {
  if (isCurrent()) {
    block();
    return;
  }
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  async([&] {
    block();
    std::lock_guard<std::mutex> lock(m);
    done = true;
    cv.notify_all();
  });
  std::unique_lock<std::mutex> lock(m);
  cv.wait(lock, [&] { return done; });
}

bool SerialQueue::isCurrent() const { return std::this_thread::get_id() == state_->worker; }

}  // namespace tiralo
