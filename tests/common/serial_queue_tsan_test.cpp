// The serial queue under ThreadSanitizer: many submitters, delayed and immediate blocks,
// sync waits, and destruction while blocks are queued.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "common/SerialQueue.h"

using namespace tiralo;
using namespace std::chrono_literals;

// Catches races between submitters, the worker and the destructor.
TEST(SerialQueueTsan, ManySubmittersAndTeardown) {
  for (int round = 0; round < 5; ++round) {
    int counter = 0;  // touched only on the queue: a race here is a queue fault
    std::atomic<int> submitted{0};
    {
      SerialQueue q("tsan.queue");
      std::vector<std::thread> threads;
      for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
          for (int i = 0; i < 200; ++i) {
            if (i % 3 == 0)
              q.asyncAfter(std::chrono::milliseconds(i % 5), [&] { ++counter; });
            else
              q.async([&] { ++counter; });
            if (i % 50 == 0) q.sync([&] { ++counter; });
            submitted.fetch_add(1);
          }
        });
      for (auto& t : threads) t.join();
      q.sync([] {});
    }
    EXPECT_GT(counter, 0);
    EXPECT_EQ(submitted.load(), 800);
  }
}
