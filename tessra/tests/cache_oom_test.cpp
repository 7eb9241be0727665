// The block cache's loads when memory runs out after the load itself: the
// allocation that follows it on the loading thread fails.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <thread>

#include "tessra/src/delta/cache.hpp"

// The replacements below pair malloc with free.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

thread_local bool fail_next_allocation = false;

}  // namespace

void* operator new(std::size_t n) {
  if (fail_next_allocation) {
    fail_next_allocation = false;
    throw std::bad_alloc();
  }
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return ::operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

using platform::Bytes;
using tessra::delta::cache::CacheKeyView;
using tessra::delta::cache::ConcurrentCache;
using tessra::error::Error;
using tessra::error::Result;

uint64_t weigh(const Bytes& b) { return b.size(); }

struct OomCase {
  std::string name;
  bool loads_value;  // else the load fails, with a message long enough to be allocated
};

class LoadOutcomeWithoutMemory : public ::testing::TestWithParam<OomCase> {};

// Memory running out while the outcome of a load is stored or handed to the
// request waiting for it: both requests return, and the key loads again.
TEST_P(LoadOutcomeWithoutMemory, ReachesTheWaitersAndLeavesNoLoadInFlight) {
  const OomCase& c = GetParam();
  // On the heap: should the waiter never return, it keeps using them.
  auto* cache = new ConcurrentCache<Bytes>(1000, &weigh);
  auto* waited = new Result<Bytes>(Bytes());
  const CacheKeyView key{"p", 1};
  std::thread waiter;
  bool threw = false;
  Result<Bytes> got = Bytes();
  try {
    got = cache->get_or_load(key, [&]() -> Result<Bytes> {
      waiter = std::thread([&] { *waited = cache->get_or_load(key, [] { return Result<Bytes>(Bytes()); }); });
      while (cache->waiters(key) != 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      Result<Bytes> out = c.loads_value ? Result<Bytes>(Bytes::copy_from(std::vector<uint8_t>(10, 7)))
                                        : tessra::error::fail(Error::storage(std::string(100, 'x')));
      fail_next_allocation = true;
      return out;
    });
  } catch (const std::bad_alloc&) {
    threw = true;
  }
  fail_next_allocation = false;
  if (threw) {
    waiter.detach();  // it waits for an outcome that never comes
    FAIL() << "the load's request threw, its waiter is left waiting";
  }
  waiter.join();
  EXPECT_EQ(got.has_value(), c.loads_value);
  if (c.loads_value) {
    ASSERT_TRUE(waited->has_value()) << waited->error().to_string();
    EXPECT_EQ((*waited)->size(), 10u);
  } else {
    EXPECT_FALSE(waited->has_value());
  }
  EXPECT_FALSE(cache->contains(key));
  int loads = 0;
  auto again = cache->get_or_load(key, [&] {
    ++loads;
    return Result<Bytes>(Bytes::copy_from(std::vector<uint8_t>(3, 1)));
  });
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(loads, 1);
  delete waited;
  delete cache;
}

INSTANTIATE_TEST_SUITE_P(Cache, LoadOutcomeWithoutMemory,
                         ::testing::Values(OomCase{"storing_the_value", true},
                                           OomCase{"handing_the_error_on", false}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
