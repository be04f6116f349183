// The subcommands of tamrisk-qm. Each reports its own failures on standard error and returns the
// program's exit status (qm_support.h).
#ifndef TAMRISK_QUEUE_QM_COMMANDS_H
#define TAMRISK_QUEUE_QM_COMMANDS_H

#include <string>
#include <vector>

#include "queue/admin.h"
#include "queue/backend.h"
#include "queue/qm/qm_support.h"

namespace tamrisk::queue {

// Queue managers and queue definitions (qm_manager_commands.cpp).
int cmdCreate(const std::string& qmgr, const std::string& durability,
              const std::vector<std::string>& brokers);
int cmdDelete(const std::string& qmgr, bool force);
int cmdDefine(const std::string& qmgr, const QueueInfo& q);
// qmgr "": the queue managers of the data directory.
int cmdList(const std::string& qmgr, Format format);
int cmdStatus(const std::string& qmgr, Format format);
int cmdAlter(const std::string& qmgr, const std::string& queue, const QueueAlteration& changes);
int cmdDeleteQueue(const std::string& qmgr, const std::string& queue, bool force);
int cmdCheck(const std::string& qmgr);

// Messages (qm_message_commands.cpp).
int cmdDepth(const std::string& qmgr, const std::string& queue, Format format);
// Where a put's messages come from, and how many.
struct PutSource {
  const std::string* text = nullptr;  // the body; null: from `file`, else standard input
  std::string file;
  std::string lines;    // non-empty: one message per line of this file ("-": standard input)
  long long count = 1;  // times the one message is put
};
int cmdPut(const std::string& qmgr, const std::string& queue, const PutSource& source);
// all: every message until none comes within the wait, one a line.
int cmdGet(const std::string& qmgr, const std::string& queue, double waitSeconds, bool all);
// json: one object a line, one line a message.
int cmdBrowse(const std::string& qmgr, const std::string& queue, bool hex, Format format);
int cmdPurge(const std::string& qmgr, const std::string& queue);

}  // namespace tamrisk::queue

#endif
