#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <mutex>
#include <thread>
#include <vector>

#include "uuid/time_uuid.h"

namespace {

// Eight threads share the generator under one lock, as the plug-in's evaluations do, with the
// system clock and host: every UUID is unique and time values strictly increase in the order
// they were made (within a clock sequence; it only changes if the clock runs backwards).
TEST(UuidConcurrency, EightThreadsMakeAMillionDistinctIncreasingUuids) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 125000;
  std::mutex lock;
  std::vector<uuid_record> made;
  made.reserve(kThreads * kPerThread);
  std::vector<int> failures(kThreads, 0);

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        std::lock_guard<std::mutex> guard(lock);
        uuid_record u;
        if (uuid_create(&u) != 0) {
          ++failures[t];
        } else {
          made.push_back(u);
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
  ASSERT_EQ(made.size(), size_t{kThreads} * kPerThread);

  auto timeOf = [](const uuid_record& u) {
    return (uint64_t{ntohs(u.time_hi_and_version)} & 0x0FFF) << 48 |
           uint64_t{ntohs(u.time_mid)} << 32 | ntohl(u.time_low);
  };
  auto sameClockSeq = [](const uuid_record& a, const uuid_record& b) {
    return a.clock_seq_hi_and_reserved == b.clock_seq_hi_and_reserved &&
           a.clock_seq_low == b.clock_seq_low;
  };
  size_t notIncreasing = 0;
  for (size_t i = 1; i < made.size(); ++i) {
    if (sameClockSeq(made[i - 1], made[i]) && timeOf(made[i]) <= timeOf(made[i - 1])) {
      ++notIncreasing;
    }
  }
  EXPECT_EQ(notIncreasing, 0u);

  auto less = [](const uuid_record& a, const uuid_record& b) { return memcmp(&a, &b, 16) < 0; };
  auto equal = [](const uuid_record& a, const uuid_record& b) { return memcmp(&a, &b, 16) == 0; };
  std::sort(made.begin(), made.end(), less);
  EXPECT_EQ(std::adjacent_find(made.begin(), made.end(), equal), made.end());
}

}  // namespace
