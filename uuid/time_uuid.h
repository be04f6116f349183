/*
 * Time-based (version 1) UUIDs: a 60-bit count of 100 ns intervals since 1582-10-15, a clock
 * sequence and a node field from the host's first IPv4 address; text forms both ways.
 *
 * The generator state is process-wide and unguarded: callers serialise uuid_create and uuid_init
 * with a lock of their own.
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

/* 0 with *out filled; 2 when no node identifier was ever obtained (out and state untouched).
 * The node identifier is looked up at first use and again at most once a minute; a failed
 * look-up keeps the last one obtained. The clock sequence is drawn from the system's random
 * source once per process (again in a forked child). Time values within one clock sequence
 * strictly increase: one microsecond clock reading carries at most ten UUIDs, and the next call
 * waits for the clock to move on. */
int uuid_create(uuid_record* out);
/* Optional: seeds the random generator, sets the last clock reading to now and the clock
 * sequence to the random generator's next value. */
void uuid_init(void);
/* Allocates 37 bytes holding the text form (36 lowercase characters and a 0) and stores their
 * address in *text; release with uuid_free. 0, or 1 with *text null when no memory is left. */
int uuid_to_string(const uuid_record* u, char** text);
void uuid_free(char* text);
/* 0 with *out filled, 3 when the text is no UUID; a null text gives the nil UUID. */
int uuid_from_string(const char* text, uuid_record* out);
/* The host's first IPv4 address in network order and two zero bytes; non-zero when the host
 * name cannot be read or resolves to no IPv4 address. Looks up afresh on every call. */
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
