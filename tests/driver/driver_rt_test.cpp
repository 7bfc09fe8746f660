// The IO path's real-time promise, checked directly: a read-input operation allocates
// nothing, whatever the client table and the segment hold.
#include <atomic>
#include <cstdlib>
#include <new>

#include "DriverTestSupport.h"

namespace {
// Counts operator new calls made on the thread that armed the counter.
thread_local bool tCounting = false;
std::atomic<long> gAllocations{0};
}  // namespace

void* operator new(std::size_t n) {
  if (tCounting) gAllocations.fetch_add(1);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// The nothrow form too: the product uses it, and a sanitizer runtime's own would pair with
// the free() below as a mismatch (and go uncounted).
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  if (tCounting) gAllocations.fetch_add(1);
  return std::malloc(n ? n : 1);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace tiralo::drivertest {
namespace {

using DriverRealTime = DriverFixture;

// Catches an allocation sneaking into DoIOOperation (a container, a string, a log line).
TEST_F(DriverRealTime, ReadInputAllocatesNothing) {
  TestProducer producer(name_);
  ASSERT_TRUE(producer.ok());
  producer.WriteConstant(8000, 0.5f, 0.5f);
  ASSERT_TRUE(WaitAttached(1000));
  for (UInt32 id = 1; id <= 256; ++id) ASSERT_EQ(AddClient(id), 0);
  std::vector<float> buf(2 * 4096);
  tCounting = true;
  for (int i = 0; i < 1000; ++i) {
    // The last slot is the worst case of the scan; unknown clients and client 0 miss it.
    for (UInt32 client : {UInt32(256), UInt32(1), UInt32(999), UInt32(0)}) {
      (*d_)->DoIOOperation(d_, 2, 3, client, kAudioServerPlugInIOOperationReadInput,
                           1 + (i * 37) % 4096, nullptr, buf.data(), nullptr);
    }
  }
  tCounting = false;
  EXPECT_EQ(gAllocations.load(), 0);
}

}  // namespace
}  // namespace tiralo::drivertest
