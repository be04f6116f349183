// Keeps a process alive when a file it has mapped is cut short under it. Touching a mapped page
// past the file's end raises SIGBUS, which would kill the process for what another program did
// to a file. A guarded mapping that faults is replaced by zeroed private memory (so the access
// completes, reading zeros) and its flag is raised: its owner then treats the file as damaged
// and stops using it. Faults elsewhere go to the handler that was there before.
#ifndef TAMRISK_QUEUE_MAPPING_GUARD_H
#define TAMRISK_QUEUE_MAPPING_GUARD_H

#include <atomic>
#include <cstddef>

namespace tamrisk::queue {

// Guards [address, address + length) until unguardMapping; false when the table of guarded
// mappings is full (the mapping then stays unguarded).
bool guardMapping(void* address, std::size_t length, std::atomic<bool>* damaged);
void unguardMapping(void* address);

}  // namespace tamrisk::queue

#endif
