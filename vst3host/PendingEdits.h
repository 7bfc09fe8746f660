// Parameter edits from the effect's controller (main thread) to the audio thread. The main
// thread may wait for the lock; the audio thread only tries it and, holding it, only exchanges
// the storage of two lists, so neither side copies or (once warmed up) allocates.
#pragma once
#include <cstdint>
#include <mutex>
#include <vector>

namespace tiralo::vst3 {

struct Edit {
  uint32_t id;
  double value;
};

class PendingEdits {
 public:
  explicit PendingEdits(size_t reserve = 64) { list_.reserve(reserve); }

  // Main thread: appends one edit, waiting for the lock if needed.
  void add(uint32_t id, double value) {
    std::lock_guard<std::mutex> hold(lock_);
    list_.push_back({id, value});
  }

  // Audio thread: if the lock is free, hands every pending edit over in arrival order by
  // exchanging storage with taken (which must be empty) and returns true; if it is busy,
  // takes nothing and returns false at once.
  bool tryTake(std::vector<Edit>& taken) {
    if (!lock_.try_lock()) return false;
    list_.swap(taken);
    lock_.unlock();
    return true;
  }

 private:
  std::mutex lock_;
  std::vector<Edit> list_;
};

}  // namespace tiralo::vst3
