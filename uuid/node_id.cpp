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

// The cached node: the four address bytes, and bit 32 set once one was found.
constexpr uint64_t kKnown = uint64_t{1} << 32;
std::atomic<uint64_t> cachedNode{0};
std::atomic<uint64_t> checkedAt{0};
std::atomic<bool> refreshing{false};

uint64_t packNode(const uint8_t address[4]) {
  uint32_t bits;
  memcpy(&bits, address, 4);
  return kKnown | bits;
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

bool lookUpAddress(uint8_t address[4]) {
  const char* setting = getenv("TAMRISK_UUID_NODE");
  if (setting != nullptr && setting[0] != '\0') return addressFromSetting(setting, address);
  uint8_t named[4];
  const bool resolved = hostLookup.load()(named) == 0;
  if (resolved && !isLoopback(named)) {
    memcpy(address, named, 4);
    return true;
  }
  if (interfaceLookup.load()(address) == 0) return true;
  if (!resolved) return false;
  noticeOnce(Notice::kLoopbackNode,
             "the node identifier is a loopback address (the host name resolves to one and no "
             "interface has another): UUIDs may repeat those of other hosts; set "
             "TAMRISK_UUID_NODE to this host's address");
  memcpy(address, named, 4);
  return true;
}

void refresh() {
  uint8_t address[4];
  if (lookUpAddress(address)) cachedNode.store(packNode(address), std::memory_order_release);
  refreshing.store(false, std::memory_order_release);
}

// A child forked while a refresh ran has no thread doing it: it may start its own.
void forgetRefreshInChild() { refreshing.store(false); }

void setForkHandler() {
  static const bool set = pthread_atfork(nullptr, nullptr, forgetRefreshInChild) == 0;
  (void)set;
}

bool isStale(uint64_t now) {
  const uint64_t at = checkedAt.load(std::memory_order_relaxed);
  // A clock set back by more than the interval would otherwise freeze the node for that long.
  return now < at || now - at >= uuid_node_refresh_interval;
}

}  // namespace

bool lookUpNode(uint8_t node[6]) {
  uint8_t address[4];
  if (!lookUpAddress(address)) return false;
  unpackNode(packNode(address), node);
  return true;
}

bool haveNode() {
  if ((cachedNode.load(std::memory_order_acquire) & kKnown) != 0) return true;
  uint8_t address[4];
  if (!lookUpAddress(address)) return false;
  setForkHandler();
  checkedAt.store(readClock(), std::memory_order_relaxed);
  cachedNode.store(packNode(address), std::memory_order_release);
  return true;
}

void currentNode(uint64_t now, uint8_t node[6]) {
  const uint64_t packed = cachedNode.load(std::memory_order_acquire);
  if (isStale(now) && !refreshing.exchange(true, std::memory_order_acq_rel)) {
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

}  // extern "C"
