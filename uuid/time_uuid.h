/*
 * Time-based (version 1) UUIDs: a 60-bit count of 100 ns intervals since 1582-10-15, a clock
 * sequence and a node field from an IPv4 address of the host; text forms both ways.
 *
 * uuid_create is thread-safe and takes no lock: call it from any number of threads. Every
 * generator on the host draws its time values from one state shared through a small mapped file
 * (see uuid/README.md), so no two processes of the host hand out the same (time value, clock
 * sequence) whatever their clock sequences. The other functions are not meant to race it.
 */
#ifndef TAMRISK_UUID_TIME_UUID_H
#define TAMRISK_UUID_TIME_UUID_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* 16 bytes, no padding. Every multi-byte field is held most significant byte first, so the 16
 * bytes in memory order are the UUID's network form: render or copy them as they stand. */
typedef struct uuid_record {
  uint32_t time_low;
  uint16_t time_mid;
  uint16_t time_hi_and_version;
  uint8_t clock_seq_hi_and_reserved;
  uint8_t clock_seq_low;
  uint8_t node[6];
} uuid_record;

/* A time value: low word first. */
typedef struct uuid_time {
  uint32_t lo;
  uint32_t hi;
} uuid_time;

/* 0 with *out filled; 2 when no node identifier was ever obtained (out untouched).
 * The node identifier is looked up at first use; afterwards it is refreshed at most once a minute
 * on a thread of its own while callers go on with the last one found. Time values are never ahead
 * of the clock (one per 100 ns tick on the whole host: a call waits for the next tick when all
 * are taken) and strictly increase within one thread and clock sequence. The clock sequence comes
 * from the shared state; without one, it is drawn from the system's random source once per
 * process (again in a forked child). */
int uuid_create(uuid_record* out);
/* Optional: seeds the random generator and sets the per-process clock sequence to its next
 * value (used when there is no shared state). */
void uuid_init(void);
/* Allocates 37 bytes holding the text form (36 lowercase characters and a 0) and stores their
 * address in *text; release with uuid_free. 0, or 1 with *text null when no memory is left. */
int uuid_to_string(const uuid_record* u, char** text);
void uuid_free(char* text);
/* 0 with *out filled, 3 when the text is no UUID; a null text gives the nil UUID. */
int uuid_from_string(const char* text, uuid_record* out);
/* The node identifier (uuid/node_id.h: the setting, the host name's address unless loopback,
 * an interface's address) in network order and two zero bytes; non-zero when there is none.
 * Looks up afresh on every call, on the caller's thread. */
int get_ip_address(uint8_t node[6]);
void get_system_time(uuid_time* time);
void mult32(uint32_t a, uint32_t b, uuid_time* result);
int time_cmp(const uuid_time* a, const uuid_time* b);
void new_clock_seq(void);
void true_random_init(void);
uint16_t true_random(void);

#ifdef __cplusplus
}
#endif

#endif
