// Time values for UUIDs, handed out lock-free to any number of threads, and (through the shared
// state) to every process on the host.
//
// The generator's state is one 64-bit word: the clock sequence in the top 14 bits, and the last
// time value handed out, modulo 2^50, in the low 50 bits. The full value is the latest one at or
// before the current clock reading with those low bits: handed-out values are never ahead of the
// clock, so it lies at most the time since the last UUID behind the reading. A reconstructed value
// 2^49 ticks (1.78 years) or more behind the reading means the clock was set back (or the state
// was idle that long): the clock sequence then advances, as after any backward step.
//
// A thread takes a run of up to 32 consecutive values, all at or before its clock reading and none
// more than half a millisecond behind it, with one compare-and-swap, and hands them out one by one
// while they are fresh (at most a millisecond behind the clock).
#ifndef TAMRISK_UUID_TIMESTAMPS_H
#define TAMRISK_UUID_TIMESTAMPS_H

#include <stdint.h>

namespace tamrisk_uuid {

constexpr int kTimeBits = 50;
constexpr uint64_t kTimeMask = (uint64_t{1} << kTimeBits) - 1;

inline uint64_t packWord(uint16_t clockSeq, uint64_t time) {
  return uint64_t{clockSeq & 0x3FFFu} << kTimeBits | (time & kTimeMask);
}

// The current time value: 100-ns intervals since 1582-10-15 (through the clock seam).
uint64_t readClock();

// The clock sequence after a backward step: +1 modulo 16,384, skipping 0.
uint16_t nextClockSeq(uint16_t clockSeq);

// The next time value and its clock sequence for this thread, and the clock reading it was checked
// against. Sets up the per-process or shared state on first use.
void nextTimeValue(uint64_t* value, uint16_t* clockSeq, uint64_t* reading);

// A clock sequence from the kernel's random source (the seeded generator only when it has none).
uint16_t drawClockSeq();

// The per-process generator's clock sequence: set (as a test or uuid_init does), or advanced.
void setLocalClockSeq(uint16_t clockSeq);
void advanceLocalClockSeq();

// Back to the load-time state: no state set up, no runs, the shared state unmapped (tests).
void resetTimestamps();

}  // namespace tamrisk_uuid

#endif
