// One-line notices of the UUID generator: a condition an operator should know about (no shared
// state, a loopback node, a bad setting), each said at most once per process.
#ifndef TAMRISK_UUID_NOTICE_H
#define TAMRISK_UUID_NOTICE_H

namespace tamrisk_uuid {

enum class Notice { kNoSharedState, kStateMoved, kLoopbackNode, kBadNodeSetting, kCount };

// Writes "tamrisk uuid: TEXT" to standard error (or to the test seam's function) the first time
// this kind of notice is given in the process; later calls with the same kind do nothing.
// Thread-safe.
void noticeOnce(Notice kind, const char* text);

// Forgets which notices were given (tests only).
void forgetNotices();

}  // namespace tamrisk_uuid

#endif
