// The subcommands of tamrisk-qm. Each reports its own failures on standard error and returns the
// program's exit status (qm_support.h).
#ifndef TAMRISK_QUEUE_QM_COMMANDS_H
#define TAMRISK_QUEUE_QM_COMMANDS_H

#include <string>
#include <vector>

#include "queue/backend.h"

namespace tamrisk::queue {

// Queue managers and queue definitions (qm_manager_commands.cpp).
int cmdCreate(const std::string& qmgr, const std::string& durability,
              const std::vector<std::string>& brokers);
int cmdDelete(const std::string& qmgr, bool force);
int cmdDefine(const std::string& qmgr, const QueueInfo& q);
int cmdList(const std::string& qmgr);
int cmdCheck(const std::string& qmgr);

// Messages (qm_message_commands.cpp).
int cmdDepth(const std::string& qmgr, const std::string& queue);
// text null: the body comes from `file`, or standard input when that is empty.
int cmdPut(const std::string& qmgr, const std::string& queue, const std::string* text,
           const std::string& file);
int cmdGet(const std::string& qmgr, const std::string& queue, double waitSeconds);
int cmdBrowse(const std::string& qmgr, const std::string& queue);
int cmdPurge(const std::string& qmgr, const std::string& queue);

}  // namespace tamrisk::queue

#endif
