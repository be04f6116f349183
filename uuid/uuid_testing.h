/*
 * Test seam of the UUID generator: replace the time of day and the host lookup, and put the
 * process-wide generator state back to its load-time form. For tests only; like the generator
 * itself, these calls are unguarded and must not race uuid_create.
 */
#ifndef TAMRISK_UUID_UUID_TESTING_H
#define TAMRISK_UUID_UUID_TESTING_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Fills the time of day: whole seconds since 1970-01-01 00:00:00 UTC and microseconds (0..999999).
 */
typedef void (*uuid_time_of_day_fn)(int64_t* seconds, uint32_t* microseconds);

/* 0 with the host's first IPv4 address in network byte order (the resolver's own order), or
 * non-zero when the host has no address. */
typedef int (*uuid_host_lookup_fn)(uint8_t address[4]);

/* A null function restores the system's own. */
void uuid_testing_set_time_of_day(uuid_time_of_day_fn fn);
void uuid_testing_set_host_lookup(uuid_host_lookup_fn fn);

/* All generator state back to zero: no clock sequence drawn yet, no node identifier known, the
 * random generator unseeded. The replaced functions stay as they are. */
void uuid_testing_reset(void);

/* Sets the clock sequence as if it had already been drawn for this process. */
void uuid_testing_set_clock_seq(uint16_t clock_seq);

/* How often a node identifier is looked up again, in 100-nanosecond units of the time value. */
extern const uint64_t uuid_node_refresh_interval;
/* How many UUIDs one clock reading may carry (offsets 0 .. this - 1). */
extern const uint32_t uuid_ticks_per_reading;

#ifdef __cplusplus
}
#endif

#endif
