// Time-based UUIDs: the record, text forms and the helpers of the time arithmetic. Time values
// come from timestamps.cpp, the node from node_id.cpp.

#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "uuid/node_id.h"
#include "uuid/notice.h"
#include "uuid/time_uuid.h"
#include "uuid/timestamps.h"
#include "uuid/uuid_testing.h"

// Builds version 1 UUIDs and converts them to and from text. uuid_create takes a time value with
// its clock sequence, then a node, and packs all three in network byte order, so the record's
// memory is the byte sequence the text spells out. uuid_to_string undoes that order field by
// field, while uuid_from_string can copy its parsed bytes straight in. The rand_* globals hold one
// generator state for the process, which true_random_init seeds and true_random steps.
static_assert(sizeof(uuid_record) == 16, "a UUID record is 16 bytes without padding");

namespace {

// State of the pseudo-random generator, used only when the kernel has no random source.
uint32_t rand_m, rand_ia, rand_ib, rand_irand;

uuid_time splitTime(uint64_t value) {
  return uuid_time{static_cast<uint32_t>(value), static_cast<uint32_t>(value >> 32)};
}

// Spreads the low 60 bits of value over three fields and drops the top 4, whose place the version
// 1 takes: 0x01B21DD213814000 gives 0x13814000, 0x1DD2 and 0x11B2. The clock sequence keeps 14
// bits under the variant bits 10, so 0x2ABC is stored as 0xAA, 0xBC.
void fillRecord(uuid_record* out, uint64_t value, uint16_t clockSeq, const uint8_t node[6]) {
  out->time_low = htonl(static_cast<uint32_t>(value));
  out->time_mid = htons(static_cast<uint16_t>(value >> 32));
  out->time_hi_and_version = htons(static_cast<uint16_t>(((value >> 48) & 0x0FFF) | 0x1000));
  out->clock_seq_hi_and_reserved = static_cast<uint8_t>(((clockSeq >> 8) & 0x3F) | 0x80);
  out->clock_seq_low = static_cast<uint8_t>(clockSeq);
  memcpy(out->node, node, 6);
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
  // Checked before a time value is taken, so a call that fails with 2 uses none up and leaves out
  // untouched.
  if (!tamrisk_uuid::haveNode()) return 2;
  uint64_t value, reading;
  uint16_t clockSeq;
  tamrisk_uuid::nextTimeValue(&value, &clockSeq, &reading);
  uint8_t node[6];
  tamrisk_uuid::currentNode(reading, node);
  fillRecord(out, value, clockSeq, node);
  return 0;
}

void uuid_init(void) {
  // Must come before the draw, which may fall back on true_random; unseeded, its state is the same
  // in every process.
  true_random_init();
  // From the kernel, not the time- and pid-seeded generator: processes started together would
  // otherwise draw close or equal sequences.
  tamrisk_uuid::setLocalClockSeq(tamrisk_uuid::drawClockSeq());
}

int uuid_to_string(const uuid_record* u, char** text) {
  // 36 characters and the terminator. The caller releases the buffer with uuid_free; on failure
  // *text is null.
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

// Null text gives the all-zero record. Only the first 36 characters are read, so text after them
// is ignored, and out is written only once all of them have passed.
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
    // The first digit of a pair assigns the whole byte, so bytes needs no clearing: "4a" stores
    // 0x40, then 0x4a.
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

int get_ip_address(uint8_t node[6]) { return tamrisk_uuid::lookUpNode(node) ? 0 : 1; }

void get_system_time(uuid_time* time) { *time = splitTime(tamrisk_uuid::readClock()); }

// Widening before the multiplication keeps the high word: 0xFFFFFFFF squared gives hi 0xFFFFFFFE,
// lo 1.
void mult32(uint32_t a, uint32_t b, uuid_time* result) {
  *result = splitTime(uint64_t{a} * uint64_t{b});
}

int time_cmp(const uuid_time* a, const uuid_time* b) {
  if (a->hi != b->hi) return a->hi < b->hi ? -1 : 1;
  if (a->lo != b->lo) return a->lo < b->lo ? -1 : 1;
  return 0;
}

void new_clock_seq(void) { tamrisk_uuid::advanceLocalClockSeq(); }

void true_random_init(void) {
  rand_m = 971;
  rand_ia = 11113;
  rand_ib = 104322;
  rand_irand = 4181;
  const uint64_t now = tamrisk_uuid::readClock();
  const uint16_t folded = static_cast<uint16_t>(now ^ (now >> 16) ^ (now >> 32) ^ (now >> 48));
  rand_irand += folded + static_cast<uint32_t>(getpid());
}

uint16_t true_random(void) {
  // Each addend steps up and is pulled back on reaching its limit: rand_m at 9968 becomes 9975,
  // then 104.
  if ((rand_m += 7) >= 9973) rand_m -= 9871;
  if ((rand_ia += 1907) >= 99991) rand_ia -= 89989;
  if ((rand_ib += 73939) >= 224729) rand_ib -= 96233;
  rand_irand = rand_irand * rand_m + rand_ia + rand_ib;
  return static_cast<uint16_t>((rand_irand >> 16) ^ (rand_irand & 0x3FFF));
}

void uuid_testing_reset(void) {
  tamrisk_uuid::resetNode();
  tamrisk_uuid::resetTimestamps();
  tamrisk_uuid::forgetNotices();
  rand_m = rand_ia = rand_ib = rand_irand = 0;
}

void uuid_testing_set_clock_seq(uint16_t value) { tamrisk_uuid::setLocalClockSeq(value); }

}  // extern "C"
