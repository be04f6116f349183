#include "uuid/node_id.h"

#include <arpa/inet.h>
#include <errno.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <pthread.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "uuid/notice.h"
#include "uuid/timestamps.h"
#include "uuid/uuid_testing.h"

extern "C" const uint64_t uuid_node_refresh_interval = 60ULL * 10000000ULL;

namespace tamrisk_uuid {
namespace {

// Resolves with the reentrant lookup: refreshes run on threads of their own.
int systemHostLookup(uint8_t address[4]) {
  char hostName[264];
  if (gethostname(hostName, sizeof hostName) != 0) return 1;
  hostName[sizeof hostName - 1] = '\0';  // a truncated name need not be terminated

  std::vector<char> work(1024);
  struct hostent entry;
  struct hostent* answer = nullptr;
  int hostError = 0;
  int rc;
  while ((rc = gethostbyname_r(hostName, &entry, work.data(), work.size(), &answer, &hostError)) ==
             ERANGE &&
         work.size() < (1u << 20)) {
    work.resize(work.size() * 2);
  }
  if (rc != 0 || answer == nullptr || answer->h_addrtype != AF_INET || answer->h_length != 4 ||
      answer->h_addr_list == nullptr || answer->h_addr_list[0] == nullptr) {
    return 1;
  }
  memcpy(address, answer->h_addr_list[0], 4);
  return 0;
}

bool isLoopback(const uint8_t address[4]) { return address[0] == 127; }

int systemInterfaceLookup(uint8_t address[4]) {
  struct ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return 1;
  int rc = 1;
  for (const struct ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    if ((i->ifa_flags & IFF_UP) == 0 || (i->ifa_flags & IFF_LOOPBACK) != 0) continue;
    sockaddr_in in;
    memcpy(&in, i->ifa_addr, sizeof in);
    memcpy(address, &in.sin_addr, 4);
    if (isLoopback(address)) continue;
    rc = 0;
    break;
  }
  freeifaddrs(list);
  return rc;
}

void startThread(void (*job)()) {
  pthread_attr_t attributes;
  pthread_t thread;
  bool started = false;
  if (pthread_attr_init(&attributes) == 0) {
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    auto body = [](void* fn) -> void* {
      reinterpret_cast<void (*)()>(fn)();
      return nullptr;
    };
    started = pthread_create(&thread, &attributes, body, reinterpret_cast<void*>(job)) == 0;
    pthread_attr_destroy(&attributes);
  }
  if (!started) job();  // no thread to be had: this caller waits, as before refreshes had one
}

std::atomic<uuid_host_lookup_fn> hostLookup{systemHostLookup};
std::atomic<uuid_host_lookup_fn> interfaceLookup{systemInterfaceLookup};

enum class Found { kNone, kGood, kFallback };

// The cached node: the four address bytes, bit 32 set once one was found, bit 33 while it is a
// fallback (looked for again every second rather than every minute).
constexpr uint64_t kKnown = uint64_t{1} << 32;
constexpr uint64_t kFallback = uint64_t{1} << 33;
constexpr uint64_t kFallbackRefresh = 10000000ULL;  // a second
std::atomic<uint64_t> cachedNode{0};
std::atomic<uint64_t> refreshInterval{uuid_node_refresh_interval};
std::atomic<uint64_t> lookups{0};
std::atomic<uint64_t> checkedAt{0};
std::atomic<bool> refreshing{false};

uint64_t packNode(const uint8_t address[4], Found found) {
  uint32_t bits;
  memcpy(&bits, address, 4);
  return kKnown | (found == Found::kFallback ? kFallback : 0) | bits;
}

void unpackNode(uint64_t packed, uint8_t node[6]) {
  const uint32_t bits = static_cast<uint32_t>(packed);
  memcpy(node, &bits, 4);
  node[4] = 0;
  node[5] = 0;
}

bool addressFromSetting(const char* setting, uint8_t address[4]) {
  struct in_addr parsed;
  if (inet_pton(AF_INET, setting, &parsed) != 1) {
    const std::string text = std::string("TAMRISK_UUID_NODE='") + setting +
                             "' is no IPv4 address (a.b.c.d): no UUIDs can be made";
    noticeOnce(Notice::kBadNodeSetting, text.c_str());
    return false;
  }
  memcpy(address, &parsed, 4);
  return true;
}

// A node nobody chose: the address the host name resolved to when it was a loopback one, else
// 127.0.0.1. Every host in that plight shares it, so it is said, loudly and once.
Found fallbackAddress(bool resolved, const uint8_t named[4], uint8_t address[4]) {
  static const uint8_t kLoopback[4] = {127, 0, 0, 1};
  memcpy(address, resolved ? named : kLoopback, 4);
  char text[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, address, text, sizeof text);
  const std::string notice =
      std::string("WARNING: this host has no usable IPv4 address (") +
      (resolved ? "its name resolves to a loopback address" : "its name does not resolve") +
      " and no interface that is up has one): UUIDs carry the node " + text +
      ", which other hosts in the same plight share, so theirs and ours may repeat; the address "
      "is looked for again every second, and a good one is kept once found. Set "
      "TAMRISK_UUID_NODE to this host's address";
  noticeOnce(Notice::kLoopbackNode, notice.c_str());
  return Found::kFallback;
}

Found lookUpAddress(uint8_t address[4]) {
  const char* setting = getenv("TAMRISK_UUID_NODE");
  if (setting != nullptr && setting[0] != '\0') {
    return addressFromSetting(setting, address) ? Found::kGood : Found::kNone;
  }
  uint8_t named[4];
  const bool resolved = hostLookup.load()(named) == 0;
  if (resolved && !isLoopback(named)) {
    memcpy(address, named, 4);
    return Found::kGood;
  }
  if (interfaceLookup.load()(address) == 0) return Found::kGood;
  return fallbackAddress(resolved, named, address);
}

void refresh() {
  uint8_t address[4];
  const Found found = lookUpAddress(address);
  lookups.fetch_add(1, std::memory_order_relaxed);
  // A link that is down for a while, or a name service that fails, must not replace a good node
  // by one that other hosts share: only a good one replaces it, and any one replaces a fallback.
  const uint64_t cached = cachedNode.load(std::memory_order_acquire);
  if (found == Found::kGood || (found == Found::kFallback && (cached & kFallback) != 0)) {
    cachedNode.store(packNode(address, found), std::memory_order_release);
  }
  refreshing.store(false, std::memory_order_release);
}

// A child forked while a refresh ran has no thread doing it: it may start its own.
void forgetRefreshInChild() { refreshing.store(false); }

void setForkHandler() {
  static const bool set = pthread_atfork(nullptr, nullptr, forgetRefreshInChild) == 0;
  (void)set;
}

bool isStale(uint64_t now, uint64_t packed) {
  const uint64_t at = checkedAt.load(std::memory_order_relaxed);
  uint64_t interval = refreshInterval.load(std::memory_order_relaxed);
  if ((packed & kFallback) != 0) interval = std::min(interval, kFallbackRefresh);
  // A clock set back by more than the interval would otherwise freeze the node for that long.
  return now < at || now - at >= interval;
}

}  // namespace

bool lookUpNode(uint8_t node[6]) {
  uint8_t address[4];
  if (lookUpAddress(address) != Found::kGood) return false;
  unpackNode(packNode(address, Found::kGood), node);
  return true;
}

bool haveNode() {
  if ((cachedNode.load(std::memory_order_acquire) & kKnown) != 0) return true;
  uint8_t address[4];
  const Found found = lookUpAddress(address);
  lookups.fetch_add(1, std::memory_order_relaxed);
  if (found == Found::kNone) return false;
  setForkHandler();
  checkedAt.store(readClock(), std::memory_order_relaxed);
  uint64_t expected = 0;
  // (another thread may have found one meanwhile: the first stays)
  cachedNode.compare_exchange_strong(expected, packNode(address, found), std::memory_order_acq_rel);
  return true;
}

void currentNode(uint64_t now, uint8_t node[6]) {
  const uint64_t packed = cachedNode.load(std::memory_order_acquire);
  if (isStale(now, packed) && !refreshing.exchange(true, std::memory_order_acq_rel)) {
    // A failed refresh keeps the last good node and waits a full interval before trying again.
    checkedAt.store(now, std::memory_order_relaxed);
    startThread(refresh);
  }
  unpackNode(packed, node);
}

void resetNode() {
  while (refreshing.load()) sched_yield();
  cachedNode.store(0);
  checkedAt.store(0);
}

}  // namespace tamrisk_uuid

extern "C" {

void uuid_testing_set_host_lookup(uuid_host_lookup_fn fn) {
  tamrisk_uuid::hostLookup.store(fn != nullptr ? fn : tamrisk_uuid::systemHostLookup);
}

void uuid_testing_set_interface_lookup(uuid_host_lookup_fn fn) {
  tamrisk_uuid::interfaceLookup.store(fn != nullptr ? fn : tamrisk_uuid::systemInterfaceLookup);
}

int uuid_testing_refreshing_node(void) { return tamrisk_uuid::refreshing.load() ? 1 : 0; }

void uuid_testing_set_node_refresh_interval(uint64_t ticks) {
  tamrisk_uuid::refreshInterval.store(ticks != 0 ? ticks : uuid_node_refresh_interval);
}

uint64_t uuid_testing_node_lookups(void) { return tamrisk_uuid::lookups.load(); }

}  // extern "C"
