/*
 * Test seam of the UUID generator: replace the time of day, the host and interface lookups and
 * the notice sink, and put the generator back to its load-time form. For tests only; resets must
 * not race uuid_create.
 */
#ifndef TAMRISK_UUID_UUID_TESTING_H
#define TAMRISK_UUID_UUID_TESTING_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Fills the time of day: whole seconds since 1970-01-01 00:00:00 UTC and nanoseconds
 * (0..999999999). */
typedef void (*uuid_time_of_day_fn)(int64_t* seconds, uint32_t* nanoseconds);

/* 0 with an IPv4 address in network byte order, or non-zero when there is none. The host lookup
 * gives the first address the host name resolves to; the interface lookup the first address of
 * an interface that is up and not loopback. */
typedef int (*uuid_host_lookup_fn)(uint8_t address[4]);

/* Receives the text of each notice (see notice.h). */
typedef void (*uuid_notice_fn)(const char* text);

/* A null function restores the system's own. */
void uuid_testing_set_time_of_day(uuid_time_of_day_fn fn);
void uuid_testing_set_host_lookup(uuid_host_lookup_fn fn);
void uuid_testing_set_interface_lookup(uuid_host_lookup_fn fn);
void uuid_testing_set_notice(uuid_notice_fn fn);

/* Back to the load-time form: no state set up (the shared state is unmapped and the setting read
 * again at the next UUID), no clock sequence chosen, no node identifier known, no notice given,
 * the random generator unseeded. Waits for a node refresh in progress to end. The replaced
 * functions stay as they are. */
void uuid_testing_reset(void);

/* Chooses the per-process clock sequence, as if it had been drawn; it is also the sequence of a
 * shared state this process makes afresh. */
void uuid_testing_set_clock_seq(uint16_t clock_seq);

/* Replaces the places only this user can write to, where the UUID state goes when the setting's
 * (or default) path cannot be had, by the one directory `dir` ("" for none, so that the
 * per-process fallback follows); null restores them. */
void uuid_testing_set_private_state_dir(const char* dir);

/* 1 while a node refresh runs on its own thread. */
int uuid_testing_refreshing_node(void);

/* How often a node identifier is looked up again, in 100-nanosecond units of the time value. */
extern const uint64_t uuid_node_refresh_interval;

/* Looks the node up again this often instead (0 restores uuid_node_refresh_interval). A fallback
 * node is looked up again at least every second either way. */
void uuid_testing_set_node_refresh_interval(uint64_t ticks);

/* How many node look-ups (first ones and refreshes) the process has finished. */
uint64_t uuid_testing_node_lookups(void);

#ifdef __cplusplus
}
#endif

#endif
