// What every tamrisk-qm command shares: its exit statuses, how a failure is told to the user, and
// a connection with one open queue.
#ifndef TAMRISK_QUEUE_QM_SUPPORT_H
#define TAMRISK_QUEUE_QM_SUPPORT_H

#include <string>

#include "queue/status.h"
#include "tamrisk/queue_api.h"

namespace tamrisk::queue {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitNoMessage = 2;
// What a queue manager's backend cannot do (one bound to a broker).
inline constexpr int kExitNotAvailable = 2;
inline constexpr int kExitUsage = 64;

// Writes "tamrisk-qm: what" to standard error; returns kExitFailed.
int fail(const std::string& what);
// kExitOk for a success; else writes "tamrisk-qm: " and the status's text to standard error and
// returns kExitNotAvailable when the backend cannot do it at all, kExitFailed otherwise. When
// `commandManager` is not in the data folder, that is what it says instead.
int report(const Status& status);
// As fail, with the reason code explained in words and given as numbers (a lock wait that ran
// out says what it waited for, of `commandManager`; an unknown manager, the folder looked in).
int failCall(const std::string& what, MQLONG cc, MQLONG reason);
// The existing queue manager the command works on; "" for those that need none (create, the
// list of queue managers). report and failCall name the data folder when it is not there.
extern std::string commandManager;

// How list, status, depth and browse write what they found.
enum class Format { text, json };

// The data folder with where it came from: "/srv/q (TAMRISK_DATA_DIR)".
std::string dataFolderText();
// kExitOk when the data folder exists; else reports that it does not (naming it) and returns
// kExitFailed. For every command but create, which makes it.
int requireDataFolder();
// "queue manager 'X' does not exist in /srv/q (TAMRISK_DATA_DIR)".
std::string noManagerText(const std::string& qmgr);

// A connection and one open queue, closed and disconnected on every path. `status` is kExitOk
// when both succeeded, else the exit status (the failure already reported).
struct Open {
  MQHCONN hconn = MQHC_UNUSABLE_HCONN;
  MQHOBJ hobj = MQHO_UNUSABLE_HOBJ;
  int status = kExitOk;

  Open(const std::string& qmgr, const std::string& queue, MQLONG options, MQLONG type = MQOT_Q);
  ~Open();
  Open(const Open&) = delete;
  Open& operator=(const Open&) = delete;
  bool ok() const { return status == kExitOk; }
};

// Gets or browses one message (outside syncpoint unless `options` say otherwise) into `body`,
// growing the buffer when the message is longer; waitMs 0 does not wait. Returns the reason code;
// cc receives the completion code.
MQLONG fetch(Open& q, MQLONG options, MQLONG waitMs, MQMD& md, std::string& body, MQLONG& cc);

}  // namespace tamrisk::queue

#endif
