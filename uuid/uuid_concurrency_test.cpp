#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "uuid/time_uuid.h"
#include "uuid/uuid_testing.h"

namespace {

uint64_t timeOf(const uuid_record& u) {
  return (uint64_t{ntohs(u.time_hi_and_version)} & 0x0FFF) << 48 |
         uint64_t{ntohs(u.time_mid)} << 32 | ntohl(u.time_low);
}

bool sameClockSeq(const uuid_record& a, const uuid_record& b) {
  return a.clock_seq_hi_and_reserved == b.clock_seq_hi_and_reserved &&
         a.clock_seq_low == b.clock_seq_low;
}

void expectDistinct(std::vector<uuid_record> made) {
  auto less = [](const uuid_record& a, const uuid_record& b) { return memcmp(&a, &b, 16) < 0; };
  auto equal = [](const uuid_record& a, const uuid_record& b) { return memcmp(&a, &b, 16) == 0; };
  std::sort(made.begin(), made.end(), less);
  EXPECT_EQ(std::adjacent_find(made.begin(), made.end(), equal), made.end());
}

// Eight threads call the generator at once, without any lock, with the system clock and host:
// every UUID is unique and each thread's time values strictly increase (within a clock sequence;
// it only changes if the clock runs backwards).
TEST(UuidConcurrency, EightThreadsMakeAMillionDistinctUuidsWithoutALock) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 125000;
  std::vector<std::vector<uuid_record>> made(kThreads);
  std::vector<int> failures(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      made[t].reserve(kPerThread);
      for (int i = 0; i < kPerThread; ++i) {
        uuid_record u;
        if (uuid_create(&u) != 0) {
          ++failures[t];
        } else {
          made[t].push_back(u);
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  std::vector<uuid_record> all;
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(failures[t], 0) << "thread " << t;
    size_t notIncreasing = 0;
    for (size_t i = 1; i < made[t].size(); ++i) {
      if (sameClockSeq(made[t][i - 1], made[t][i]) &&
          timeOf(made[t][i]) <= timeOf(made[t][i - 1])) {
        ++notIncreasing;
      }
    }
    EXPECT_EQ(notIncreasing, 0u) << "thread " << t;
    all.insert(all.end(), made[t].begin(), made[t].end());
  }
  ASSERT_EQ(all.size(), size_t{kThreads} * kPerThread);
  expectDistinct(std::move(all));
}

// A host lookup that hangs once released to: it waits until the test lets it go.
std::mutex hangLock;
std::condition_variable hangChanged;
bool hangArmed, hanging;
std::atomic<int> lookups;

int hangingLookup(uint8_t address[4]) {
  ++lookups;
  std::unique_lock<std::mutex> guard(hangLock);
  const uint8_t first[4] = {192, 0, 2, 10}, second[4] = {192, 0, 2, 20};
  if (!hangArmed) {
    memcpy(address, first, 4);
    return 0;
  }
  hanging = true;
  hangChanged.notify_all();
  hangChanged.wait(guard, [] { return !hangArmed; });
  hanging = false;
  memcpy(address, second, 4);
  return 0;
}

// The clock: a tick of 100 ns per reading, from a fixed start, so the refresh interval can be
// crossed at once.
std::atomic<int64_t> fakeNanos;
void steppingClock(int64_t* seconds, uint32_t* nanoseconds) {
  const int64_t now = fakeNanos.fetch_add(100);
  *seconds = now / 1000000000;
  *nanoseconds = static_cast<uint32_t>(now % 1000000000);
}

TEST(UuidConcurrency, StalledNameServiceDelaysNoEvaluation) {
  setenv("TAMRISK_UUID_STATE", "off", 1);
  uuid_testing_set_notice([](const char*) {});
  fakeNanos = 1700000000LL * 1000000000;
  uuid_testing_set_time_of_day(steppingClock);
  uuid_testing_set_host_lookup(hangingLookup);
  uuid_testing_reset();
  lookups = 0;

  uuid_record u;
  ASSERT_EQ(uuid_create(&u), 0);
  const std::vector<uint8_t> firstNode = {192, 0, 2, 10, 0, 0};
  EXPECT_EQ(std::vector<uint8_t>(u.node, u.node + 6), firstNode);

  // The next lookup hangs; the clock passes the refresh interval.
  {
    std::lock_guard<std::mutex> guard(hangLock);
    hangArmed = true;
  }
  fakeNanos += static_cast<int64_t>(uuid_node_refresh_interval) * 100 + 1000;
  ASSERT_EQ(uuid_create(&u), 0);  // finds the node stale and starts the refresh aside
  {
    std::unique_lock<std::mutex> guard(hangLock);
    ASSERT_TRUE(hangChanged.wait_for(guard, std::chrono::seconds(30), [] { return hanging; }));
  }
  EXPECT_EQ(uuid_testing_refreshing_node(), 1);

  // While it hangs, four threads go on making UUIDs with the last good node.
  constexpr int kThreads = 4, kPerThread = 20000;
  std::atomic<int> withFirstNode{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kPerThread; ++i) {
        uuid_record v;
        if (uuid_create(&v) == 0 && std::vector<uint8_t>(v.node, v.node + 6) == firstNode) {
          ++withFirstNode;
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(withFirstNode, kThreads * kPerThread);
  EXPECT_EQ(lookups, 2);  // one refresh at a time, however many callers find the node stale
  {
    std::lock_guard<std::mutex> guard(hangLock);
    EXPECT_TRUE(hanging);
    hangArmed = false;
  }
  hangChanged.notify_all();
  while (uuid_testing_refreshing_node()) usleep(100);
  ASSERT_EQ(uuid_create(&u), 0);
  const std::vector<uint8_t> secondNode = {192, 0, 2, 20, 0, 0};
  EXPECT_EQ(std::vector<uint8_t>(u.node, u.node + 6), secondNode);

  uuid_testing_reset();
  uuid_testing_set_time_of_day(nullptr);
  uuid_testing_set_host_lookup(nullptr);
  uuid_testing_set_notice(nullptr);
  unsetenv("TAMRISK_UUID_STATE");
}

}  // namespace
