// Byte locks that belong to an open file description (Linux's OFD locks), not to the process.
// A process-wide record lock is dropped by any close() of any descriptor of its file anywhere in
// the process (a backup or monitoring routine that merely opens and closes the database would
// drop them all); a lock taken here lasts until its own descriptor's last copy is closed or it
// is let go. They conflict with the process-wide kind, so other programs that use those (stock
// SQLite, say) respect them.
//
// A forked child shares its parent's open file descriptions, and with them these locks: a child
// that outlived its parent would keep the parent's locks held. Descriptors registered here are
// therefore replaced in a forked child by one of /dev/null (same number, no lock behind it).
#ifndef TAMRISK_QUEUE_OFD_LOCK_H
#define TAMRISK_QUEUE_OFD_LOCK_H

#include <fcntl.h>
#include <sys/types.h>

namespace tamrisk::queue {

// Takes (F_RDLCK, F_WRLCK) or lets go (F_UNLCK) of bytes [start, start + length) on the
// descriptor's open file description; `wait` blocks until granted. False with errno set (EAGAIN
// when another description holds a lock in the way and `wait` is false).
bool ofdLock(int fd, short type, off_t start, off_t length = 1, bool wait = false);

// Whether another open file description (of this process or another) holds a lock that would
// stand in the way of a lock of `type` on the bytes; true when it cannot be told.
bool ofdHeldByOthers(int fd, short type, off_t start, off_t length = 1);

// Registers a descriptor whose locks must not survive into a forked child, or forgets it (call
// before closing it).
void keepFromChildren(int fd);
void forgetDescriptor(int fd);

}  // namespace tamrisk::queue

#endif
