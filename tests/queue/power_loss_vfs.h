// A file layer for tests that simulates power loss, stacked under the store's own: registered as
// SQLite's default layer before the store first opens a database, it is the layer the store's
// builds on. Writes reach the real files at once (a killed process loses nothing of them, as
// the kernel keeps them), but what a sync has made durable is also kept in a shadow copy of each
// database and log file; the test's "power loss" then keeps of every block written since the last
// sync only what it chooses (see power_loss_test.cpp), as a disk that lost its cache would.
//
// Set by the environment of the process that uses it:
//   TAMRISK_POWER_LOSS_SHADOW  directory of the shadow copies, one per file, by the file's own
//                              name (the test makes them from the files before the process starts)
//   TAMRISK_POWER_LOSS_AT      the process kills itself (SIGKILL) just before its Nth write, sync,
//                              truncation or removal of a database or log file (unset: never)
#ifndef TAMRISK_TESTS_QUEUE_POWER_LOSS_VFS_H
#define TAMRISK_TESTS_QUEUE_POWER_LOSS_VFS_H

#include <cstdint>

namespace tamrisk::queue::testing {

// Registers the layer as SQLite's default; call before anything opens a database. False when
// TAMRISK_POWER_LOSS_SHADOW is unset or SQLite refuses it.
bool installPowerLossLayer();

// Writes, syncs, truncations and removals of database and log files so far in the process.
std::int64_t powerLossOperations();

// The unit in which the test keeps or drops writes not yet synced: a disk sector.
inline constexpr std::int64_t kPowerLossBlock = 512;

}  // namespace tamrisk::queue::testing

#endif
