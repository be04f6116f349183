// The host-wide timestamp state: a small file mapped by every generator on the host, holding one
// 64-bit word that all of them advance with compare-and-swap (see timestamps.h for the word).
//
// The file lives at $TAMRISK_UUID_STATE, by default /dev/shm/tamrisk-uuid.state. It is opened,
// checked and (when missing or failing its check) made afresh under an advisory lock on a sibling
// file "<path>.lock"; the kernel drops that lock with the process, so a process killed while
// opening leaves nothing held. Generating never takes the lock.
#ifndef TAMRISK_UUID_SHARED_STATE_H
#define TAMRISK_UUID_SHARED_STATE_H

#include <stdint.h>

#include <string>

namespace tamrisk_uuid {

// Where the state lives, from the environment: empty when the setting is "off".
std::string sharedStatePath();

// The mapped word, or null with *why saying what went wrong. A new file is made with the word
// (clock sequence freshSeq, last time value freshTime): the caller draws a new random sequence.
// The mapping lasts until unmapSharedState (or process end), and is inherited by forked children.
uint64_t* mapSharedState(const std::string& path, uint16_t freshSeq, uint64_t freshTime,
                         std::string* why);
void unmapSharedState(uint64_t* word);

// The state at the first usable place: the setting's path (or the host-wide default), then, when
// that cannot be had (another user's file, link, directory or lock there; no writable place), a
// place only this user can write to: $XDG_RUNTIME_DIR, /dev/shm/tamrisk-uuid-<uid>/ (made 0700 and
// checked), then the data directory (when it exists). Each private place must be a directory of
// this user that nobody else may write. *used names the file mapped; *skipped says why the
// places before it were passed over ("" when the first served). Null when no place serves (or the
// setting is "off"), with *why saying why.
uint64_t* mapPrivateState(uint16_t freshSeq, uint64_t freshTime, std::string* used,
                          std::string* skipped, std::string* why);

}  // namespace tamrisk_uuid

#endif
