// Time-based UUIDs. All state is process-wide and guarded by the caller's lock (see time_uuid.h).

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <vector>

#include "uuid/time_uuid.h"
#include "uuid/uuid_testing.h"

static_assert(sizeof(uuid_record) == 16, "a UUID record is 16 bytes without padding");

// 100-ns intervals from 1582-10-15 to 1970-01-01.
static constexpr uint64_t kGregorianOffset = 0x01B21DD213814000ULL;

extern "C" const uint64_t uuid_node_refresh_interval = 60ULL * 10000000ULL;
// The clock is read in microseconds: one reading owns ten 100-ns values and no more.
extern "C" const uint32_t uuid_ticks_per_reading = 10;

namespace {

void systemTimeOfDay(int64_t* seconds, uint32_t* microseconds) {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  *seconds = now.tv_sec;
  *microseconds = static_cast<uint32_t>(now.tv_nsec / 1000);
}

// Resolves with the reentrant lookup: the caller's lock is the plug-in's, not the resolver's.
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

uuid_time_of_day_fn timeOfDay = systemTimeOfDay;
uuid_host_lookup_fn hostLookup = systemHostLookup;

// The generator state. time_current is the last time value handed out, so that no later value
// within one clock sequence can fall at or below it; its distance from time_last is the count of
// further UUIDs already made with that reading.
uint64_t time_last;
uint16_t clock_seq;
uint64_t time_current;
uint32_t rand_m, rand_ia, rand_ib, rand_irand;

// The clock sequence is drawn once per process; a forked child draws its own, or parent and
// child would share every (time, clock sequence, node) triple from then on.
bool clockSeqDrawn;
bool forkHandlerSet;

// The node identifier, looked up at first use and again at most once per refresh interval.
uint8_t cachedNode[6];
bool nodeKnown;
uint64_t nodeCheckedAt;

uint64_t readClock() {
  int64_t seconds = 0;
  uint32_t microseconds = 0;
  timeOfDay(&seconds, &microseconds);
  // Unsigned wrap-around keeps readings before 1970 right as long as they are after 1582.
  return static_cast<uint64_t>(seconds) * 10000000ULL + uint64_t{microseconds} * 10ULL +
         kGregorianOffset;
}

uuid_time splitTime(uint64_t value) {
  return uuid_time{static_cast<uint32_t>(value), static_cast<uint32_t>(value >> 32)};
}

void forgetClockSeqInChild() { clockSeqDrawn = false; }

void drawClockSeq() {
  if (!forkHandlerSet) {
    pthread_atfork(nullptr, nullptr, forgetClockSeqInChild);
    forkHandlerSet = true;
  }
  uint16_t value = 0;
  ssize_t got;
  do {
    got = getrandom(&value, sizeof value, 0);
  } while (got < 0 && errno == EINTR);
  if (got != static_cast<ssize_t>(sizeof value)) {
    // No kernel random source: the time- and pid-seeded generator still separates processes.
    true_random_init();
    value = true_random();
  }
  clock_seq = value & 0x3FFF;
  clockSeqDrawn = true;
}

bool nodeIsStale(uint64_t now) {
  if (!nodeKnown) return true;
  // A clock set back by more than the interval would otherwise freeze the node for that long.
  return now < nodeCheckedAt || now - nodeCheckedAt >= uuid_node_refresh_interval;
}

void fillRecord(uuid_record* out, uint64_t value) {
  out->time_low = htonl(static_cast<uint32_t>(value));
  out->time_mid = htons(static_cast<uint16_t>(value >> 32));
  out->time_hi_and_version = htons(static_cast<uint16_t>(((value >> 48) & 0x0FFF) | 0x1000));
  out->clock_seq_hi_and_reserved = static_cast<uint8_t>(((clock_seq >> 8) & 0x3F) | 0x80);
  out->clock_seq_low = static_cast<uint8_t>(clock_seq);
  memcpy(out->node, cachedNode, sizeof cachedNode);
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

extern "C" {

int uuid_create(uuid_record* out) {
  uint64_t reading = readClock();
  if (nodeIsStale(reading)) {
    uint8_t node[6];
    if (get_ip_address(node) == 0) {
      memcpy(cachedNode, node, sizeof node);
      nodeKnown = true;
    }
    // A failed refresh keeps the last good node and waits a full interval before trying again.
    nodeCheckedAt = reading;
    if (!nodeKnown) return 2;
    reading = readClock();  // the lookup may have taken a while
  }
  if (!clockSeqDrawn) drawClockSeq();

  uint64_t value;
  for (;;) {
    if (reading < time_last) {
      new_clock_seq();
      value = reading;
      break;
    }
    value = time_current >= reading ? time_current + 1 : reading;
    if (value - reading < uuid_ticks_per_reading) break;
    reading = readClock();  // this reading is used up: wait for the clock to move on
  }
  time_last = reading;
  time_current = value;
  fillRecord(out, value);
  return 0;
}

void uuid_init(void) {
  true_random_init();
  time_last = readClock();
  clock_seq = true_random();
  clockSeqDrawn = true;
}

int uuid_to_string(const uuid_record* u, char** text) {
  char* buffer = static_cast<char*>(malloc(37));
  *text = buffer;
  if (buffer == nullptr) return 1;
  snprintf(buffer, 37, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", ntohl(u->time_low),
           unsigned{ntohs(u->time_mid)}, unsigned{ntohs(u->time_hi_and_version)},
           unsigned{u->clock_seq_hi_and_reserved}, unsigned{u->clock_seq_low}, unsigned{u->node[0]},
           unsigned{u->node[1]}, unsigned{u->node[2]}, unsigned{u->node[3]}, unsigned{u->node[4]},
           unsigned{u->node[5]});
  return 0;
}

void uuid_free(char* text) { free(text); }

int uuid_from_string(const char* text, uuid_record* out) {
  if (text == nullptr) {
    memset(out, 0, sizeof *out);
    return 0;
  }
  uint8_t bytes[16];
  int count = 0;
  for (int i = 0; i < 36; ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return 3;
      continue;
    }
    const int digit = hexValue(text[i]);  // the terminator of a short text fails here
    if (digit < 0) return 3;
    if (count % 2 == 0) {
      bytes[count / 2] = static_cast<uint8_t>(digit << 4);
    } else {
      bytes[count / 2] |= static_cast<uint8_t>(digit);
    }
    ++count;
  }
  // The text lists the bytes in network order, which is the record's memory order.
  memcpy(out, bytes, sizeof bytes);
  return 0;
}

int get_ip_address(uint8_t node[6]) {
  uint8_t address[4];
  if (hostLookup(address) != 0) return 1;
  memcpy(node, address, 4);
  node[4] = 0;
  node[5] = 0;
  return 0;
}

void get_system_time(uuid_time* time) { *time = splitTime(readClock()); }

void mult32(uint32_t a, uint32_t b, uuid_time* result) {
  *result = splitTime(uint64_t{a} * uint64_t{b});
}

int time_cmp(const uuid_time* a, const uuid_time* b) {
  if (a->hi != b->hi) return a->hi < b->hi ? -1 : 1;
  if (a->lo != b->lo) return a->lo < b->lo ? -1 : 1;
  return 0;
}

void new_clock_seq(void) {
  clock_seq = static_cast<uint16_t>((clock_seq + 1) % 16384);
  if (clock_seq == 0) clock_seq = 1;
}

void true_random_init(void) {
  rand_m = 971;
  rand_ia = 11113;
  rand_ib = 104322;
  rand_irand = 4181;
  const uint64_t now = readClock();
  const uint16_t folded = static_cast<uint16_t>(now ^ (now >> 16) ^ (now >> 32) ^ (now >> 48));
  rand_irand += folded + static_cast<uint32_t>(getpid());
}

uint16_t true_random(void) {
  if ((rand_m += 7) >= 9973) rand_m -= 9871;
  if ((rand_ia += 1907) >= 99991) rand_ia -= 89989;
  if ((rand_ib += 73939) >= 224729) rand_ib -= 96233;
  rand_irand = rand_irand * rand_m + rand_ia + rand_ib;
  return static_cast<uint16_t>((rand_irand >> 16) ^ (rand_irand & 0x3FFF));
}

void uuid_testing_set_time_of_day(uuid_time_of_day_fn fn) {
  timeOfDay = fn != nullptr ? fn : systemTimeOfDay;
}

void uuid_testing_set_host_lookup(uuid_host_lookup_fn fn) {
  hostLookup = fn != nullptr ? fn : systemHostLookup;
}

void uuid_testing_reset(void) {
  time_last = 0;
  clock_seq = 0;
  time_current = 0;
  rand_m = rand_ia = rand_ib = rand_irand = 0;
  clockSeqDrawn = false;
  memset(cachedNode, 0, sizeof cachedNode);
  nodeKnown = false;
  nodeCheckedAt = 0;
}

void uuid_testing_set_clock_seq(uint16_t value) {
  clock_seq = value;
  clockSeqDrawn = true;
}

}  // extern "C"
