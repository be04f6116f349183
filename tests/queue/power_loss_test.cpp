// Power loss under the store: a process works over a layer that keeps, per file, what its syncs
// made durable (power_loss_vfs.h); the power goes at a chosen write or sync (the process is
// killed there), then of every block written since the file's last sync only a random share is
// kept, as a disk that lost its cache would, and the store is opened afresh.
// With `full` durability every confirmed commit must be there; with `normal` the latest commits
// may be missing. Either way the database passes SQLite's integrity check, a unit of work is
// there whole or not at all, the units there are the first ones in order (with one thread),
// and no message is lost from the store or found twice. With several threads, whose commits
// share transactions and syncs, each confirmed unit must be there (full), whatever the order.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "queue/names.h"
#include "testing/queue_test_support.h"
#include "tests/queue/child_process.h"
#include "tests/queue/power_loss_vfs.h"

namespace tamrisk::queue::testing {
namespace {

constexpr const char* kQm = "QM.POWER";

struct Case {
  const char* durability;
  int size;         // messages moved (and as many new ones put) by each unit of work
  int units;        // units of work in a run
  int threads = 1;  // threads sharing the units, each on a connection of its own
};

void PrintTo(const Case& c, std::ostream* out) {
  *out << c.durability << " durability, units of " << c.size;
  if (c.threads > 1) *out << ", " << c.threads << " threads";
}

std::string readAll(const std::string& path, bool& exists) {
  std::ifstream in(path, std::ios::binary);
  exists = static_cast<bool>(in);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The power goes: of what `path` holds beyond its shadow (the durable part), each block is
// kept with probability `keep`, else it holds what the shadow holds (zeros past the shadow's
// end); the length is the file's or the shadow's, likewise. Returns the blocks that differed.
int losePower(const std::string& path, const std::string& shadow, double keep, std::mt19937& rng) {
  bool exists = false, durable = false;
  const std::string now = readAll(path, exists);
  const std::string before = readAll(shadow, durable);
  if (!exists) return 0;  // (removed: removals are durable at once)
  std::bernoulli_distribution kept(keep);
  const std::size_t size = now.size() == before.size() ? now.size()
                           : kept(rng)                 ? now.size()
                                                       : before.size();
  std::string after(size, '\0');
  int differed = 0;
  for (std::size_t at = 0; at < size; at += kPowerLossBlock) {
    const std::size_t length = std::min<std::size_t>(kPowerLossBlock, size - at);
    auto part = [&](const std::string& s) {
      std::string p = at < s.size() ? s.substr(at, length) : std::string();
      p.resize(length, '\0');
      return p;
    };
    const std::string mine = part(now), durablePart = part(before);
    if (mine != durablePart) ++differed;
    after.replace(at, length, mine == durablePart || kept(rng) ? mine : durablePart);
  }
  std::ofstream(path, std::ios::binary | std::ios::trunc) << after;
  return differed;
}

class PowerLoss : public ::testing::TestWithParam<Case> {
 protected:
  struct Outcome {
    int confirmed = 0;  // units whose commit returned
    int present = 0;    // units found after the loss
    bool killed = false;
    int lostBlocks = 0;
  };

  // One run: a fresh manager, the work killed at operation `at` (0: never), the power lost with
  // `keep`; checks the store found afterwards and says what it held.
  Outcome runOnce(long at, double keep, unsigned seed, long* operations = nullptr) {
    const Case c = GetParam();
    const int messages = c.size * c.units;
    TempDataDir data;
    const std::string scratch = data.path() + "-scratch";
    const std::string shadow = scratch + "/shadow";
    std::filesystem::create_directories(shadow);
    struct Cleanup {
      std::string dir;
      ~Cleanup() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
      }
    } cleanup{scratch};
    Outcome o;
    Finished prepared = run(
        {TAMRISK_POWER_LOSS_PEER, "prepare", kQm, c.durability, std::to_string(messages)}, scratch);
    EXPECT_EQ(prepared.status, 0) << prepared.err;
    if (prepared.status != 0) return o;
    // What the preparing process left is taken as durable.
    const std::string database = managerBasePath(data.path(), kQm) + ".db";
    const std::vector<std::string> files = {database, database + "-wal"};
    for (const auto& f : files) {
      std::error_code ec;
      std::filesystem::copy_file(f, shadow + "/" + std::filesystem::path(f).filename().string(),
                                 ec);
    }

    const std::string report = scratch + "/confirmed";
    setenv("TAMRISK_POWER_LOSS_SHADOW", shadow.c_str(), 1);
    setenv("TAMRISK_POWER_LOSS_AT", std::to_string(at).c_str(), 1);
    Finished worked = run({TAMRISK_POWER_LOSS_PEER, "work", kQm, std::to_string(c.units),
                           std::to_string(c.size), report, std::to_string(c.threads)},
                          scratch);
    unsetenv("TAMRISK_POWER_LOSS_SHADOW");
    unsetenv("TAMRISK_POWER_LOSS_AT");
    o.killed = worked.status == 128 + SIGKILL;
    EXPECT_TRUE(worked.status == 0 || o.killed) << worked.status << ": " << worked.err;
    if (operations != nullptr) *operations = std::atol(worked.out.c_str());
    std::set<int> confirmed;
    {
      std::ifstream in(report);
      std::string line;
      while (std::getline(in, line)) {
        ++o.confirmed;
        confirmed.insert(std::stoi(line));
      }
    }

    std::mt19937 rng(seed);
    for (const auto& f : files) {
      o.lostBlocks +=
          losePower(f, shadow + "/" + std::filesystem::path(f).filename().string(), keep, rng);
    }

    // (Its gets need no sync each: the store is thrown away after.)
    setenv("TAMRISK_QUEUE_DURABILITY", "normal", 1);
    Finished verified = run({TAMRISK_POWER_LOSS_PEER, "verify", kQm}, scratch);
    unsetenv("TAMRISK_QUEUE_DURABILITY");
    const std::string where = "loss at operation " + std::to_string(at) + ", keep " +
                              std::to_string(keep) + ", seed " + std::to_string(seed);
    EXPECT_EQ(verified.status, 0) << where << ": " << verified.err;
    std::map<std::string, int> inQueue, outQueue;
    std::string integrity;
    std::istringstream lines(verified.out);
    for (std::string queue, name; lines >> queue >> name;) {
      if (queue == "IN") ++inQueue[name];
      if (queue == "OUT") ++outQueue[name];
      if (queue == "integrity") integrity = name;
    }
    EXPECT_EQ(integrity, "ok;") << where;

    // The units there: each whole, and (one thread) the first ones.
    const bool full = std::string(c.durability) == "full";
    for (int unit = 0; unit < c.units; ++unit) {
      int found = 0;
      for (int i = 0; i < c.size; ++i) {
        found += outQueue.count("f" + std::to_string(unit) + "-" + std::to_string(i));
      }
      EXPECT_TRUE(found == 0 || found == c.size) << where << ": unit " << unit << " torn";
      if (found != c.size) {
        if (full && confirmed.count(unit) != 0) {
          ADD_FAILURE() << where << ": confirmed unit " << unit << " lost";
        }
        continue;
      }
      if (c.threads == 1) {
        EXPECT_EQ(o.present, unit) << where << ": unit " << unit << " there, an earlier one not";
      }
      ++o.present;
    }
    // Every message moved by exactly the units there, none lost or doubled. (One thread: the
    // first ones; with several, which ones each unit moved is the threads' race.)
    std::size_t expected = 0;
    int movedCount = 0;
    for (int j = 0; j < messages; ++j) {
      const std::string p = "p" + std::to_string(j);
      const int in = inQueue.count(p) ? inQueue[p] : 0;
      const int out = outQueue.count(p) ? outQueue[p] : 0;
      if (c.threads == 1) {
        const bool moved = j < o.present * c.size;
        EXPECT_EQ(in, moved ? 0 : 1) << where << ": " << p;
        EXPECT_EQ(out, moved ? 1 : 0) << where << ": " << p;
      } else {
        EXPECT_EQ(in + out, 1) << where << ": " << p;
      }
      movedCount += out;
      ++expected;
    }
    EXPECT_EQ(movedCount, o.present * c.size) << where << ": messages moved by no unit there";
    for (const auto& [name, n] : outQueue) EXPECT_EQ(n, 1) << where << ": " << name << " doubled";
    EXPECT_EQ(inQueue.size() + outQueue.size(),
              expected + static_cast<std::size_t>(o.present * c.size))
        << where << ": messages of no unit";

    // A unit whose commit did not return may be there (one a thread); more may not.
    EXPECT_LE(o.present, o.confirmed + c.threads) << where;
    if (full || keep == 1.0) {
      EXPECT_GE(o.present, o.confirmed) << where << ": confirmed units lost";
    }
    return o;
  }
};

TEST_P(PowerLoss, EveryLossPointLeavesAStoreThatKeepsWhatItsDurabilityPromises) {
  const Case c = GetParam();
  // A run without loss counts the operations, over which the loss points are spread.
  long operations = 0;
  Outcome whole = runOnce(0, 1.0, 0, &operations);
  ASSERT_FALSE(HasFailure());
  ASSERT_EQ(whole.confirmed, c.units);
  ASSERT_GT(operations, 10);

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  constexpr int kPoints = 12;  // (each run is several times slower there)
#else
  constexpr int kPoints = 24;
#endif
  // Nothing of what was not synced kept, half of it, all of it (a crash of the process alone).
  const double keeps[] = {0.0, 0.5, 1.0};
  int killed = 0, lostCommits = 0;
  std::mt19937 spread(12345);
  for (int point = 0; point < kPoints && !HasFailure(); ++point) {
    const long span = operations / kPoints;
    const long at = 1 + point * span + std::uniform_int_distribution<long>(0, span - 1)(spread);
    Outcome o = runOnce(at, keeps[point % 3], static_cast<unsigned>(point));
    killed += o.killed ? 1 : 0;
    lostCommits += o.confirmed > o.present ? 1 : 0;
  }
  EXPECT_GE(killed, kPoints / 2) << "the loss points missed the work";
  std::printf(
      "%s durability, units of %d: %ld operations, %d of %d loss points within the work, "
      "%d lost confirmed commits\n",
      c.durability, c.size, operations, killed, kPoints, lostCommits);
}

INSTANTIATE_TEST_SUITE_P(Units, PowerLoss,
                         ::testing::Values(Case{"full", 1, 300}, Case{"full", 100, 8},
                                           Case{"normal", 1, 300}, Case{"normal", 100, 8},
                                           Case{"full", 1, 300, 4}, Case{"full", 100, 8, 4}),
                         [](const auto& info) {
                           std::string name = std::string(info.param.durability) + "_units_of_" +
                                              std::to_string(info.param.size);
                           if (info.param.threads > 1) {
                             name += "_" + std::to_string(info.param.threads) + "_threads";
                           }
                           return name;
                         });

}  // namespace
}  // namespace tamrisk::queue::testing
