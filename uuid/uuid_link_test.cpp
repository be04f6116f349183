// The node while the only interface goes down and up again, in a network namespace of the test's
// own (root only; a veth pair with an address of 198.18.0.0/24): the host name resolves to Debian's
// loopback 127.0.1.1, so the interface is the only good address. Once it was seen, no UUID carries
// a loopback node, however often the node is looked up while the link is down; at start-up without
// it, the loopback node is said once.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "uuid/time_uuid.h"
#include "uuid/uuid_testing.h"

namespace {

constexpr const char* kAddress = "198.18.0.7";

int debianHostName(uint8_t address[4]) {
  const uint8_t loopback[4] = {127, 0, 1, 1};
  memcpy(address, loopback, 4);
  return 0;
}

std::atomic<int> notices{0};
std::string lastNotice;

bool ip(const std::string& args) {
  const std::string command = "ip " + args + " > /dev/null 2>&1";
  return system(command.c_str()) == 0;
}

// Waits (a generous deadline, no margin) until the node was looked up `more` times again.
bool awaitLookups(uint64_t more) {
  const uint64_t target = uuid_testing_node_lookups() + more;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  uuid_record u;
  while (uuid_testing_node_lookups() < target) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    uuid_create(&u);  // a refresh starts from a UUID that finds the node stale
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

#define CHILD_CHECK(condition, what)                            \
  do {                                                          \
    if (!(condition)) {                                         \
      fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, what); \
      return 1;                                                 \
    }                                                           \
  } while (0)

// Runs in a child process that has a network namespace of its own.
int stampWhileTheLinkFlaps() {
  // A veth pair (the dummy driver is not built into every kernel); its other end stays up.
  CHILD_CHECK(ip("link add tr0 type veth peer name tr1") &&
                  ip(std::string("addr add ") + kAddress + "/24 dev tr0") &&
                  ip("link set tr1 up") && ip("link set lo up"),
              "cannot make the veth interface");
  setenv("TAMRISK_UUID_STATE", "off", 1);  // (the node is under test, not the shared state)
  unsetenv("TAMRISK_UUID_NODE");
  uuid_testing_set_host_lookup(debianHostName);
  uuid_testing_set_notice([](const char* text) {
    if (strstr(text, "host-wide") != nullptr) return;
    notices.fetch_add(1);
    lastNotice = text;
  });
  uuid_testing_set_node_refresh_interval(10000);  // a millisecond: many refreshes while down
  uuid_testing_reset();

  uint8_t good[4];
  inet_pton(AF_INET, kAddress, good);
  uuid_record u;
  // Start-up with the link down: UUIDs still come, with the loopback node, said once.
  CHILD_CHECK(uuid_create(&u) == 0, "no UUID without a usable address");
  CHILD_CHECK(u.node[0] == 127 && u.node[1] == 0 && u.node[2] == 1 && u.node[3] == 1,
              "the fallback node is not the host name's loopback address");
  CHILD_CHECK(notices.load() == 1 && lastNotice.find("WARNING") != std::string::npos,
              "the loopback node was not said, loudly");
  CHILD_CHECK(ip("link set tr0 up"), "cannot bring the link up");
  CHILD_CHECK(awaitLookups(2), "no refresh after the link came up");
  CHILD_CHECK(uuid_create(&u) == 0 && memcmp(u.node, good, 4) == 0,
              "the good node did not replace the fallback");

  // Stamping on a thread while the link goes down and up again.
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> made{0}, loopback{0}, other{0};
  std::thread stamper([&] {
    uuid_record v;
    while (!stop.load()) {
      if (uuid_create(&v) != 0) {
        other.fetch_add(1);
        continue;
      }
      made.fetch_add(1);
      if (v.node[0] == 127)
        loopback.fetch_add(1);
      else if (memcmp(v.node, good, 4) != 0)
        other.fetch_add(1);
    }
  });
  bool flapped = true;
  for (int round = 0; round < 3 && flapped; ++round) {
    flapped =
        ip("link set tr0 down") && awaitLookups(5) && ip("link set tr0 up") && awaitLookups(5);
  }
  stop.store(true);
  stamper.join();
  CHILD_CHECK(flapped, "the link could not be taken down and up, or no refresh ran meanwhile");
  fprintf(stderr,
          "%llu UUIDs while the link went down and up 3 times: %llu with a loopback "
          "node, %llu other\n",
          static_cast<unsigned long long>(made.load()),
          static_cast<unsigned long long>(loopback.load()),
          static_cast<unsigned long long>(other.load()));
  CHILD_CHECK(made.load() > 0, "no UUID was made");
  CHILD_CHECK(loopback.load() == 0, "UUIDs carried a loopback node after a good one was seen");
  CHILD_CHECK(other.load() == 0, "UUIDs failed or carried a node nobody chose");
  CHILD_CHECK(notices.load() == 1, "the loopback node was said more than once");
  return 0;
}

TEST(UuidLink, NodeStaysGoodWhileTheOnlyInterfaceGoesDownAndUp) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make a network namespace and an interface";
  if (system("command -v ip > /dev/null 2>&1") != 0) GTEST_SKIP() << "ip (iproute2) missing";
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The namespace (and its dummy interface) goes with the child.
    if (unshare(CLONE_NEWNET) != 0) {
      perror("unshare(CLONE_NEWNET)");
      _exit(77);
    }
    _exit(stampWhileTheLinkFlaps());
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no network namespace could be made here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "see the child's message above";
}

}  // namespace
