// Processes of one host: 8 processes of 4 threads make 2,000,000 UUIDs together, every process
// with the same clock sequence (forced through the test seam), the same node and the system clock.
// With the host-wide state none repeats. With it switched off and every process reading the same
// clock they repeat, which shows that the test would see the fault (on the system clock a repeat
// needs two processes to read the same tick, which a slow or small machine may never do).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "uuid/time_uuid.h"
#include "uuid/uuid_testing.h"

namespace {

constexpr int kProcesses = 8;
constexpr int kThreads = 4;
constexpr size_t kTotal = 2000000;
constexpr size_t kPerThread = kTotal / (kProcesses * kThreads);

// A clock that every process reads alike: one tick further at each reading, from the same start.
std::atomic<uint64_t> readings{0};
void sameClockInEveryProcess(int64_t* seconds, uint32_t* nanoseconds) {
  const uint64_t ns = 100 * readings.fetch_add(1);
  *seconds = 1800000000 + static_cast<int64_t>(ns / 1000000000);
  *nanoseconds = static_cast<uint32_t>(ns % 1000000000);
}

// Runs the processes with TAMRISK_UUID_STATE set to stateSetting and counts the UUIDs that
// repeat one made before; clock replaces the system's in every process when given.
size_t repeatsAmongProcesses(const std::string& stateSetting,
                             uuid_time_of_day_fn clock = nullptr) {
  setenv("TAMRISK_UUID_STATE", stateSetting.c_str(), 1);
  setenv("TAMRISK_UUID_NODE", "192.0.2.99", 1);
  uuid_testing_reset();
  void* mapped = mmap(nullptr, kTotal * sizeof(uuid_record), PROT_READ | PROT_WRITE,
                      MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  EXPECT_NE(mapped, MAP_FAILED);
  if (mapped == MAP_FAILED) return 0;
  auto* made = static_cast<uuid_record*>(mapped);
  memset(made, 0, kTotal * sizeof(uuid_record));

  int gate[2];
  EXPECT_EQ(pipe(gate), 0);
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t pid = fork();
    if (pid == 0) {
      close(gate[1]);
      uuid_testing_set_notice([](const char*) {});
      uuid_testing_set_clock_seq(0x2A2A);
      if (clock != nullptr) uuid_testing_set_time_of_day(clock);
      char c;
      while (read(gate[0], &c, 1) < 0) {
      }
      std::vector<std::thread> threads;
      std::atomic<int> failed{0};
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
          uuid_record* out = made + (static_cast<size_t>(p) * kThreads + t) * kPerThread;
          for (size_t i = 0; i < kPerThread; ++i) {
            if (uuid_create(&out[i]) != 0) failed = 1;
          }
        });
      }
      for (std::thread& t : threads) t.join();
      _exit(failed.load());
    }
    children.push_back(pid);
  }
  close(gate[0]);
  close(gate[1]);  // releases them all at once
  for (pid_t pid : children) {
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

  std::vector<uuid_record> all(made, made + kTotal);
  munmap(mapped, kTotal * sizeof(uuid_record));
  unsetenv("TAMRISK_UUID_NODE");
  unsetenv("TAMRISK_UUID_STATE");
  uuid_testing_reset();
  for (const uuid_record& u : all) {
    EXPECT_EQ((u.clock_seq_hi_and_reserved & 0x3F) << 8 | u.clock_seq_low, 0x2A2A);
    if (::testing::Test::HasFailure()) break;
  }
  std::sort(all.begin(), all.end(), [](const uuid_record& a, const uuid_record& b) {
    return memcmp(&a, &b, sizeof a) < 0;
  });
  size_t repeats = 0;
  for (size_t i = 1; i < all.size(); ++i) repeats += memcmp(&all[i - 1], &all[i], 16) == 0;
  return repeats;
}

TEST(UuidProcesses, SharedStateKeepsProcessesWithOneClockSequenceApart) {
  char folder[] = "/tmp/tamrisk-uuid-processes.XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string path = std::string(folder) + "/state";
  EXPECT_EQ(repeatsAmongProcesses(path), 0u);
  for (const char* suffix : {"", ".lock"}) unlink((path + suffix).c_str());
  rmdir(folder);
}

TEST(UuidProcesses, WithoutSharedStateTheyRepeat) {
  const size_t repeats = repeatsAmongProcesses("off", sameClockInEveryProcess);
  EXPECT_GT(repeats, 0u);
  printf("%zu of %zu UUIDs repeat without the shared state\n", repeats, kTotal);
}

}  // namespace
