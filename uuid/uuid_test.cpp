#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <deque>
#include <set>
#include <string>
#include <vector>

#include "uuid/time_uuid.h"
#include "uuid/uuid_testing.h"

namespace {

constexpr uint64_t kGregorianOffset = 0x01B21DD213814000ULL;
constexpr int64_t kMicrosPerSecond = 1000000;

// The fake clock: microseconds since 1970 and a count of 100-ns ticks past them. Queued readings
// are handed out first, then the current value repeats.
int64_t fakeMicros;
int64_t fakeTicks;
std::deque<int64_t> queuedMicros;
long clockReads;

void fakeTimeOfDay(int64_t* seconds, uint32_t* nanoseconds) {
  if (!queuedMicros.empty()) {
    fakeMicros = queuedMicros.front();
    queuedMicros.pop_front();
  }
  if (++clockReads > 10000000) {  // a generator spinning on a clock that never moves
    ADD_FAILURE() << "the clock was read ten million times without moving";
    fakeMicros += 1;
  }
  int64_t s = fakeMicros / kMicrosPerSecond;
  int64_t us = fakeMicros % kMicrosPerSecond;
  if (us < 0) {
    us += kMicrosPerSecond;
    s -= 1;
  }
  *seconds = s;
  *nanoseconds = static_cast<uint32_t>(us * 1000 + fakeTicks * 100);
}

uint8_t fakeAddress[4];
bool lookupFails;
int lookups;
std::vector<std::string> notices;

int noInterface(uint8_t[4]) { return 1; }
void keepNotice(const char* text) { notices.push_back(text); }

int fakeHostLookup(uint8_t address[4]) {
  ++lookups;
  if (lookupFails) return 1;
  memcpy(address, fakeAddress, 4);
  return 0;
}

void setAddress(const char* dotted) {
  in_addr_t a = inet_addr(dotted);
  memcpy(fakeAddress, &a, 4);
}

uint64_t timeValue(int64_t micros) { return static_cast<uint64_t>(micros) * 10 + kGregorianOffset; }

uint64_t timeOf(const uuid_record& u) {
  return (uint64_t{ntohs(u.time_hi_and_version)} & 0x0FFF) << 48 |
         uint64_t{ntohs(u.time_mid)} << 32 | ntohl(u.time_low);
}

uint16_t clockSeqOf(const uuid_record& u) {
  return static_cast<uint16_t>((u.clock_seq_hi_and_reserved & 0x3F) << 8 | u.clock_seq_low);
}

std::vector<uint8_t> nodeOf(const uuid_record& u) {
  return std::vector<uint8_t>(u.node, u.node + 6);
}

std::vector<uint8_t> bytesOf(const uuid_record& u) {
  const auto* p = reinterpret_cast<const uint8_t*>(&u);
  return std::vector<uint8_t>(p, p + 16);
}

class UuidTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fakeMicros = 1700000000LL * kMicrosPerSecond;
    fakeTicks = 0;
    queuedMicros.clear();
    clockReads = 0;
    setAddress("192.0.2.77");
    lookupFails = false;
    lookups = 0;
    notices.clear();
    // The per-process generator: a fake clock must not reach the host's shared state.
    setenv("TAMRISK_UUID_STATE", "off", 1);
    unsetenv("TAMRISK_UUID_NODE");
    uuid_testing_set_time_of_day(fakeTimeOfDay);
    uuid_testing_set_host_lookup(fakeHostLookup);
    uuid_testing_set_interface_lookup(noInterface);
    uuid_testing_set_notice(keepNotice);
    uuid_testing_reset();
  }
  void TearDown() override {
    uuid_testing_reset();
    uuid_testing_set_time_of_day(nullptr);
    uuid_testing_set_host_lookup(nullptr);
    uuid_testing_set_interface_lookup(nullptr);
    uuid_testing_set_notice(nullptr);
    unsetenv("TAMRISK_UUID_STATE");
  }

  uuid_record make() {
    uuid_record u;
    EXPECT_EQ(uuid_create(&u), 0);
    return u;
  }
};

TEST_F(UuidTest, RecordCarriesVersionVariantAndNetworkOrderFields) {
  uuid_testing_set_clock_seq(0x2ABC);
  fakeMicros = 0;  // 1970-01-01 00:00:00 UTC
  uuid_record u = make();
  EXPECT_EQ(ntohl(u.time_low), 0x13814000u);
  EXPECT_EQ(ntohs(u.time_mid), 0x1DD2u);
  EXPECT_EQ(ntohs(u.time_hi_and_version), 0x11B2u);
  EXPECT_EQ(u.clock_seq_hi_and_reserved, 0xAA);  // 0x2A with the variant bits 10
  EXPECT_EQ(u.clock_seq_low, 0xBC);
  const std::vector<uint8_t> expected = {0x13, 0x81, 0x40, 0x00, 0x1D, 0xD2, 0x11, 0xB2,
                                         0xAA, 0xBC, 192,  0,    2,    77,   0,    0};
  EXPECT_EQ(bytesOf(u), expected);
}

TEST_F(UuidTest, TimeValueFollowsTheClock) {
  struct Case {
    int64_t micros;
    uint64_t time;
  };
  const Case cases[] = {
      {0, kGregorianOffset},
      {-kMicrosPerSecond, kGregorianOffset - 10000000},          // a second before 1970
      {kMicrosPerSecond + 999999, kGregorianOffset + 19999990},  // microseconds count tens
      {45000000000LL * kMicrosPerSecond,                         // year 3396: bit 59 set
       (450000000000000000ULL + kGregorianOffset) & 0x0FFFFFFFFFFFFFFFULL},
  };
  for (const Case& c : cases) {
    uuid_testing_reset();
    fakeMicros = c.micros;
    uuid_record u = make();
    EXPECT_EQ(timeOf(u), c.time) << c.micros;
    EXPECT_EQ(ntohs(u.time_hi_and_version) >> 12, 1) << c.micros;
    EXPECT_EQ(u.clock_seq_hi_and_reserved & 0xC0, 0x80) << c.micros;
  }
}

TEST_F(UuidTest, OneUuidPerTickNeverAheadOfTheClock) {
  const uint64_t t = timeValue(fakeMicros);
  EXPECT_EQ(timeOf(make()), t);
  // Every value up to the clock is taken: the next call waits for the clock to move on.
  queuedMicros = {fakeMicros, fakeMicros, fakeMicros + 1};
  clockReads = 0;
  uuid_record u = make();
  EXPECT_GE(clockReads, 3);
  EXPECT_EQ(timeOf(u), t + 1);  // the first tick after the last one handed out
  // The clock 1 us on: the ticks in between are handed out in order, none past the clock.
  for (uint64_t n = 2; n <= 10; ++n) EXPECT_EQ(timeOf(make()), t + n);
  queuedMicros = {fakeMicros, fakeMicros + 2};
  EXPECT_EQ(timeOf(make()), t + 11);
  // After a pause the values start at most half a millisecond behind the clock.
  fakeMicros += 1000;
  const uint64_t after = timeOf(make());
  EXPECT_LE(after, timeValue(fakeMicros));
  EXPECT_GE(after, timeValue(fakeMicros) - 5000);
  EXPECT_GT(timeOf(make()), after);
}

TEST_F(UuidTest, BackwardsClockAdvancesTheClockSequence) {
  struct Case {
    uint16_t before, after;
  };
  for (const Case c : {Case{0, 1}, Case{41, 42}, Case{16383, 1}}) {
    uuid_testing_reset();
    uuid_testing_set_clock_seq(c.before);
    fakeMicros = 1700000000LL * kMicrosPerSecond;
    EXPECT_EQ(clockSeqOf(make()), c.before);
    fakeMicros += 1;
    make();
    fakeMicros -= 2;
    uuid_record u = make();
    EXPECT_EQ(clockSeqOf(u), c.after) << c.before;
    EXPECT_EQ(timeOf(u), timeValue(fakeMicros)) << c.before;
    // The earlier reading is the new base: later values go on from it in the new sequence.
    fakeTicks = 1;
    u = make();
    EXPECT_EQ(timeOf(u), timeValue(fakeMicros) + 1) << c.before;
    EXPECT_EQ(clockSeqOf(u), c.after) << c.before;
    fakeTicks = 0;
  }
}

TEST_F(UuidTest, NodeIsTheHostsFirstAddressAndTwoZeroBytes) {
  setAddress("10.200.3.4");
  const std::vector<uint8_t> expected = {10, 200, 3, 4, 0, 0};
  EXPECT_EQ(nodeOf(make()), expected);
  uint8_t node[6] = {1, 1, 1, 1, 1, 1};
  ASSERT_EQ(get_ip_address(node), 0);
  EXPECT_EQ(std::vector<uint8_t>(node, node + 6), expected);
  lookupFails = true;
  EXPECT_NE(get_ip_address(node), 0);
}

void awaitRefresh() {
  while (uuid_testing_refreshing_node()) usleep(100);
}

TEST_F(UuidTest, WithoutAnyAddressUuidsGoOnWithTheLoopbackNodeSaidLoudlyUntilAGoodOneComes) {
  lookupFails = true;
  const std::vector<uint8_t> loopback = {127, 0, 0, 1, 0, 0}, good = {192, 0, 2, 77, 0, 0};
  EXPECT_EQ(nodeOf(make()), loopback);
  fakeTicks = 1;
  EXPECT_EQ(nodeOf(make()), loopback);
  fakeTicks = 0;
  auto nodeNotices = [] {
    std::vector<std::string> out;
    for (const std::string& n : notices)
      if (n.find("host-wide") == std::string::npos) out.push_back(n);
    return out;
  };
  ASSERT_EQ(nodeNotices().size(), 1u);  // once, for both
  EXPECT_NE(nodeNotices()[0].find("WARNING"), std::string::npos) << nodeNotices()[0];
  EXPECT_NE(nodeNotices()[0].find("127.0.0.1"), std::string::npos) << nodeNotices()[0];
  uint8_t node[6];
  EXPECT_NE(get_ip_address(node), 0);  // (which answers only for a real address)

  // A fallback is looked for again after a second, not a minute, and a good node replaces it.
  lookupFails = false;
  setAddress("192.0.2.77");
  fakeMicros += kMicrosPerSecond;
  EXPECT_EQ(nodeOf(make()), loopback);  // the refresh runs aside
  awaitRefresh();
  fakeTicks = 1;
  EXPECT_EQ(nodeOf(make()), good);
  fakeTicks = 0;
  EXPECT_EQ(nodeNotices().size(), 1u);
}

TEST_F(UuidTest, NodeIsRefreshedAtMostOnceAMinuteAndKeptWhenLookupFails) {
  const int64_t start = fakeMicros;
  const int64_t minute = 60 * kMicrosPerSecond;
  const std::vector<uint8_t> a = {192, 0, 2, 77, 0, 0}, b = {198, 51, 100, 9, 0, 0};
  struct Step {
    int64_t at;
    const char* address;        // what the host resolves to now; null: no answer
    int lookups;                // looked up so far, after the refresh this UUID started
    std::vector<uint8_t> node;  // in the UUIDs made after that refresh
  };
  const Step steps[] = {
      {0, "192.0.2.77", 1, a},
      {minute - 1, "198.51.100.9", 1, a},  // the cached node stays for a minute
      {minute, "198.51.100.9", 2, b},
      {2 * minute, nullptr, 3, b},           // a failed refresh keeps the last good node
      {2 * minute + 1, "192.0.2.77", 3, b},  // ... and is not retried at once
      {3 * minute, "192.0.2.77", 4, a},
      {minute, "198.51.100.9", 5, b},   // clock set back by two minutes
      {2 * minute, "127.0.1.1", 6, b},  // a loopback answer (no interface up) keeps it too
  };
  std::vector<uint8_t> before = a;
  for (const Step& s : steps) {
    fakeMicros = start + s.at;
    lookupFails = s.address == nullptr;
    if (s.address) setAddress(s.address);
    // The UUID that finds the node stale still carries the cached one: the refresh runs aside.
    EXPECT_EQ(nodeOf(make()), before) << s.at;
    awaitRefresh();
    EXPECT_EQ(lookups, s.lookups) << s.at;
    fakeTicks = 1;
    EXPECT_EQ(nodeOf(make()), s.node) << s.at;
    fakeTicks = 0;
    before = s.node;
  }
}

// Each child process makes one UUID and reports its clock sequence through a pipe.
std::vector<uint16_t> clockSeqsOfChildren(int children) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  std::vector<pid_t> pids;
  for (int i = 0; i < children; ++i) {
    pid_t pid = fork();
    if (pid == 0) {
      close(fds[0]);
      uuid_record u;
      uint16_t seq = uuid_create(&u) == 0 ? clockSeqOf(u) : 0xFFFF;
      _exit(write(fds[1], &seq, sizeof seq) == sizeof seq ? 0 : 1);
    }
    pids.push_back(pid);
  }
  close(fds[1]);
  std::vector<uint16_t> seqs;
  uint16_t seq;
  while (read(fds[0], &seq, sizeof seq) == sizeof seq) seqs.push_back(seq);
  close(fds[0]);
  for (pid_t pid : pids) {
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  return seqs;
}

TEST_F(UuidTest, EachProcessDrawsItsOwnClockSequence) {
  // 14 random bits each: two or more coincidences among nine draws have odds of about 1e-6.
  for (bool parentFirst : {false, true}) {
    uuid_testing_reset();
    std::vector<uint16_t> seqs;
    if (parentFirst) seqs.push_back(clockSeqOf(make()));
    std::vector<uint16_t> children = clockSeqsOfChildren(8);
    ASSERT_EQ(children.size(), 8u);
    for (uint16_t s : children) EXPECT_LT(s, 16384);
    seqs.insert(seqs.end(), children.begin(), children.end());
    EXPECT_GE(std::set<uint16_t>(seqs.begin(), seqs.end()).size(), seqs.size() - 1)
        << "parent made a UUID before forking: " << parentFirst;
  }
}

// Which node a UUID carries, from the setting, the host name and the interfaces.
const char* fakeInterface;
int fakeInterfaceLookup(uint8_t address[4]) {
  if (fakeInterface == nullptr) return 1;
  in_addr_t a = inet_addr(fakeInterface);
  memcpy(address, &a, 4);
  return 0;
}

TEST_F(UuidTest, NodeComesFromTheSettingTheHostNameOrAnInterface) {
  struct Case {
    const char* setting;    // TAMRISK_UUID_NODE; null: unset
    const char* hostName;   // what the host name resolves to; null: nothing
    const char* interface;  // first up, non-loopback interface address; null: none
    const char* node;       // null: no UUID (2)
    bool notice;
  };
  const Case cases[] = {
      {nullptr, "192.0.2.77", "10.1.2.3", "192.0.2.77", false},
      {nullptr, "127.0.1.1", "10.1.2.3", "10.1.2.3", false},  // the loopback name of Debian
      {nullptr, "127.0.0.1", "10.1.2.3", "10.1.2.3", false},
      {nullptr, nullptr, "10.1.2.3", "10.1.2.3", false},
      {nullptr, "127.0.0.1", nullptr, "127.0.0.1", true},  // nothing better: said once
      {nullptr, nullptr, nullptr, "127.0.0.1", true},  // nothing at all: the same, still working
      {"198.51.100.7", "192.0.2.77", "10.1.2.3", "198.51.100.7", false},  // the setting wins
      {"198.51.100.7", nullptr, nullptr, "198.51.100.7", false},
      {"host.example", "192.0.2.77", "10.1.2.3", nullptr, true},  // a bad one gives no node
      {"10.1.2", "192.0.2.77", "10.1.2.3", nullptr, true},
  };
  uuid_testing_set_interface_lookup(fakeInterfaceLookup);
  for (const Case& c : cases) {
    uuid_testing_reset();
    notices.clear();
    if (c.setting) {
      setenv("TAMRISK_UUID_NODE", c.setting, 1);
    } else {
      unsetenv("TAMRISK_UUID_NODE");
    }
    lookupFails = c.hostName == nullptr;
    if (c.hostName) setAddress(c.hostName);
    fakeInterface = c.interface;
    uuid_record u;
    const std::string label = std::string(c.setting ? c.setting : "-") + " " +
                              (c.hostName ? c.hostName : "-") + " " +
                              (c.interface ? c.interface : "-");
    if (c.node == nullptr) {
      EXPECT_EQ(uuid_create(&u), 2) << label;
      EXPECT_EQ(uuid_create(&u), 2) << label;
    } else {
      ASSERT_EQ(uuid_create(&u), 0) << label;
      std::vector<uint8_t> expected(6, 0);
      in_addr_t a = inet_addr(c.node);
      memcpy(expected.data(), &a, 4);
      EXPECT_EQ(nodeOf(u), expected) << label;
      fakeTicks = 1;
      ASSERT_EQ(uuid_create(&u), 0) << label;
      fakeTicks = 0;
    }
    size_t nodeNotices = 0;
    for (const std::string& n : notices) nodeNotices += n.find("host-wide") == std::string::npos;
    EXPECT_EQ(nodeNotices, c.notice ? 1u : 0u) << label;  // once, for two UUIDs
  }
  unsetenv("TAMRISK_UUID_NODE");
}

// The shared state in a folder of the test's own.
class SharedStateTest : public UuidTest {
 protected:
  void SetUp() override {
    UuidTest::SetUp();
    char folder[] = "/tmp/tamrisk-uuid-test.XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    dir = folder;
    path = dir + "/state";
    setenv("TAMRISK_UUID_STATE", path.c_str(), 1);
    // No private place unless a test gives one: the user's own must not be touched.
    uuid_testing_set_private_state_dir("");
    uuid_testing_reset();
  }
  void TearDown() override {
    UuidTest::TearDown();
    uuid_testing_set_private_state_dir(nullptr);
    for (const char* suffix : {"", ".lock", ".new"}) unlink((path + suffix).c_str());
    rmdir(dir.c_str());
  }
  void writeFile(const std::string& bytes) {
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
  }
  std::string readFile() {
    std::string bytes;
    FILE* f = fopen(path.c_str(), "rb");
    if (f == nullptr) return bytes;
    char buffer[512];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) bytes.append(buffer, n);
    fclose(f);
    return bytes;
  }
  std::string dir, path;
};

TEST_F(SharedStateTest, MadeWhenMissingAndSharedWithForkedAndLaterProcesses) {
  uuid_testing_set_clock_seq(0x0123);
  const uuid_record first = make();
  EXPECT_EQ(clockSeqOf(first), 0x0123);
  const std::string made = readFile();
  ASSERT_EQ(made.size(), 128u);
  EXPECT_EQ(made.substr(0, 8), "TMRKUUID");
  EXPECT_TRUE(notices.empty());

  // A process that starts later, with a clock sequence of its own, uses the file's.
  uuid_testing_reset();
  uuid_testing_set_clock_seq(0x0456);
  fakeTicks = 1;
  uuid_record later = make();
  EXPECT_EQ(clockSeqOf(later), 0x0123);
  EXPECT_EQ(timeOf(later), timeOf(first) + 1);  // the file's last value, not this process's
  EXPECT_EQ(readFile().substr(0, 64), made.substr(0, 64));  // the header is written once
}

TEST_F(SharedStateTest, DamagedFileIsMadeAfreshWithANewClockSequence) {
  std::string good;
  {
    uuid_testing_set_clock_seq(0x0111);
    make();
    good = readFile();
    ASSERT_EQ(good.size(), 128u);
  }
  auto damaged = [&](size_t at) {
    std::string bytes = good;
    bytes[at] ^= 0x40;
    return bytes;
  };
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"truncated", good.substr(0, 70)},
      {"longer", good + std::string(4000, 'x')},
      {"garbage", std::string(128, '\xA5')},
      {"magic", damaged(0)},
      {"version", damaged(8)},
      {"made-at", damaged(16)},  // the check covers the whole header
      {"check", damaged(24)},
  };
  for (const auto& c : cases) {
    uuid_testing_reset();
    writeFile(c.bytes);
    uuid_testing_set_clock_seq(0x0222);
    fakeMicros += 1;
    EXPECT_EQ(clockSeqOf(make()), 0x0222) << c.what;
    const std::string now = readFile();
    EXPECT_EQ(now.size(), 128u) << c.what;
    EXPECT_EQ(now.substr(0, 8), "TMRKUUID") << c.what;
    EXPECT_TRUE(notices.empty()) << c.what;
  }
}

TEST_F(SharedStateTest, WordWithAnyContentGivesGoodUuids) {
  make();
  std::string bytes = readFile();
  // The word holds whatever a process wrote last: a time far ahead of the clock reads as a clock
  // set back (a new clock sequence), and nothing handed out is ahead of the clock.
  for (uint64_t word : {uint64_t{0}, ~uint64_t{0}, uint64_t{0x0123456789ABCDEF}}) {
    uuid_testing_reset();
    memcpy(&bytes[64], &word, 8);
    writeFile(bytes);
    fakeMicros += 1;
    const uuid_record u = make();
    EXPECT_LE(timeOf(u), timeValue(fakeMicros)) << word;
    EXPECT_GE(timeOf(u), timeValue(fakeMicros) - 5000) << word;
  }
}

TEST_F(SharedStateTest, NoUsablePlaceFallsBackAndSaysSoOnce) {
  const std::string unusable[] = {
      dir + "/missing/state",  // no such folder
      dir,                     // a folder, not a file
      dir + "/link",           // a symbolic link
      dir + "/other",          // another user's file
  };
  ASSERT_EQ(symlink(path.c_str(), (dir + "/link").c_str()), 0);
  writeFile("");
  ASSERT_EQ(rename(path.c_str(), (dir + "/other").c_str()), 0);
  ASSERT_EQ(chown((dir + "/other").c_str(), 65534, 65534) == 0, geteuid() == 0);
  for (const std::string& place : unusable) {
    if (place == dir + "/other" && geteuid() != 0) continue;  // only root can give a file away
    uuid_testing_reset();
    notices.clear();
    setenv("TAMRISK_UUID_STATE", place.c_str(), 1);
    uuid_testing_set_clock_seq(0x0333);
    fakeMicros += 1;
    EXPECT_EQ(clockSeqOf(make()), 0x0333) << place;
    fakeTicks = 1;
    make();
    fakeTicks = 0;
    ASSERT_EQ(notices.size(), 1u) << place;
    EXPECT_NE(notices[0].find("no host-wide UUID state"), std::string::npos) << notices[0];
  }
  for (const char* name : {"/link", "/other", "/link.lock", "/other.lock", ".lock"}) {
    unlink((dir + name).c_str());
  }
  unlink((dir + "/missing/state.lock").c_str());
}

// Whatever stands at the state's path (another user's file, a link, a folder), the process goes
// to a private place before its own clock sequence; a private place that is not private is passed
// over too.
TEST_F(SharedStateTest, AnUnusableStateMovesToAPrivatePlaceBeforeAnyFallback) {
  const std::string place = dir + "/private";
  ASSERT_EQ(mkdir(place.c_str(), 0700), 0);
  ASSERT_EQ(mkdir((dir + "/folder").c_str(), 0700), 0);
  ASSERT_EQ(symlink("/dev/null", (dir + "/link").c_str()), 0);
  uuid_testing_set_private_state_dir(place.c_str());
  for (const std::string& at : {dir + "/folder", dir + "/link", dir + "/missing/state"}) {
    uuid_testing_reset();
    notices.clear();
    setenv("TAMRISK_UUID_STATE", at.c_str(), 1);
    uuid_testing_set_clock_seq(at == dir + "/folder" ? 0x0444 : 0x0555);
    fakeMicros += 1;
    const uint16_t seq = clockSeqOf(make());
    EXPECT_EQ(seq, 0x0444) << at;  // the state made in the private place at the first go
    ASSERT_EQ(notices.size(), 1u) << at;
    EXPECT_NE(notices[0].find(place + "/tamrisk-uuid.state"), std::string::npos) << notices[0];
  }
  // A private place others may write to is none: the fallback follows, and says so.
  ASSERT_EQ(chmod(place.c_str(), 0777), 0);
  uuid_testing_reset();
  notices.clear();
  uuid_testing_set_clock_seq(0x0666);
  fakeMicros += 1;
  EXPECT_EQ(clockSeqOf(make()), 0x0666);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_NE(notices[0].find("no host-wide UUID state"), std::string::npos) << notices[0];
  EXPECT_NE(notices[0].find("kernel's random source"), std::string::npos) << notices[0];
  uuid_testing_reset();
  for (const char* name : {"/private/tamrisk-uuid.state", "/private/tamrisk-uuid.state.lock",
                           "/link", "/link.lock", "/folder.lock", "/missing/state.lock"}) {
    unlink((dir + name).c_str());
  }
  rmdir(place.c_str());
  rmdir((dir + "/folder").c_str());
}

TEST(UuidText, RoundTripsAndRendersLowercase) {
  const char* text = "00112233-4455-6677-8899-aabbccddeeff";
  uuid_record u;
  ASSERT_EQ(uuid_from_string(text, &u), 0);
  const std::vector<uint8_t> bytes = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                      0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
  EXPECT_EQ(bytesOf(u), bytes);
  EXPECT_EQ(ntohl(u.time_low), 0x00112233u);

  char* rendered = nullptr;
  ASSERT_EQ(uuid_to_string(&u, &rendered), 0);
  EXPECT_STREQ(rendered, text);
  uuid_free(rendered);

  uuid_record upper;
  ASSERT_EQ(uuid_from_string("00112233-4455-6677-8899-AABBCCDDEEFF and more", &upper), 0);
  EXPECT_EQ(bytesOf(upper), bytes);

  memset(&u, 0xFF, sizeof u);
  EXPECT_EQ(uuid_from_string(nullptr, &u), 0);
  EXPECT_EQ(bytesOf(u), std::vector<uint8_t>(16, 0));
}

TEST(UuidText, MadeUuidSurvivesTheTextForm) {
  uuid_testing_set_clock_seq(0x1F0E);
  uuid_record made;
  ASSERT_EQ(uuid_create(&made), 0);  // the system clock and host
  char* text = nullptr;
  ASSERT_EQ(uuid_to_string(&made, &text), 0);
  EXPECT_EQ(strlen(text), 36u);
  uuid_record back;
  ASSERT_EQ(uuid_from_string(text, &back), 0);
  uuid_free(text);
  EXPECT_EQ(bytesOf(back), bytesOf(made));
  uuid_testing_reset();
}

TEST(UuidText, RejectsMalformedTextAndLeavesTheRecordAlone) {
  const std::string good = "00112233-4455-6677-8899-aabbccddeeff";
  auto with = [&](size_t at, char c) {
    std::string s = good;
    s[at] = c;
    return s;
  };
  const std::string bad[] = {
      with(13, '0'),
      with(23, 'a'),
      with(8, ':'),
      with(18, ' '),
      with(1, 'g'),
      with(9, 'x'),
      with(35, 'G'),
      with(0, '-'),
      good.substr(0, 35),
      "",
      "{00112233-4455-6677-8899-aabbccddeeff}",
  };
  for (const std::string& text : bad) {
    uuid_record u;
    memset(&u, 0x5A, sizeof u);
    EXPECT_EQ(uuid_from_string(text.c_str(), &u), 3) << text;
    EXPECT_EQ(bytesOf(u), std::vector<uint8_t>(16, 0x5A)) << text;
  }
}

TEST(UuidArithmetic, CompareAndMultiplyOnWordPairs) {
  struct Case {
    uuid_time a, b;
    int expected;
  };
  const Case cases[] = {
      {{5, 1}, {5, 1}, 0},          {{0xFFFFFFFF, 1}, {0, 2}, -1},  // the high word decides
      {{0, 2}, {0xFFFFFFFF, 1}, 1}, {{0x80000000, 0}, {1, 0}, 1},   // unsigned, not signed
      {{1, 0x80000000}, {1, 1}, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(time_cmp(&c.a, &c.b), c.expected) << c.a.hi << ":" << c.a.lo;
  }
  uuid_time product;
  mult32(0xFFFFFFFF, 0xFFFFFFFF, &product);
  EXPECT_EQ(product.hi, 0xFFFFFFFEu);
  EXPECT_EQ(product.lo, 0x00000001u);
  mult32(10000000, 1700000000, &product);
  EXPECT_EQ(uint64_t{product.hi} << 32 | product.lo, 17000000000000000ULL);
}

}  // namespace
