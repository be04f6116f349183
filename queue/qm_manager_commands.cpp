/*
 * Carries out the administrative commands on a queue manager and turns each outcome into an exit
 * status. The functions that do the work return an error text, empty on success, which goes to
 * fail. Delete, define and list first ask isAmqpBound and then call either the AMQP function or
 * its counterpart for the store.
 */
#include <cstdio>
#include <iostream>

#include "queue/amqp_admin.h"
#include "queue/amqp_binding.h"
#include "queue/qm_commands.h"
#include "queue/qm_support.h"
#include "queue/store.h"

namespace tamrisk::queue {

// A non-empty broker list decides first, and durability is then not used. Without brokers, a name
// that is already AMQP-bound is refused before createManager is reached. Any durability other than
// exactly "full" becomes Durability::normal.
int cmdCreate(const std::string& qmgr, const std::string& durability,
              const std::vector<std::string>& brokers) {
  std::string e;
  if (!brokers.empty())
    e = createAmqpManager(qmgr, brokers);
  else if (isAmqpBound(qmgr))
    e = "queue manager '" + qmgr + "' already exists";
  else
    e = createManager(qmgr, durability == "full" ? Durability::full : Durability::normal);
  if (!e.empty()) return fail(e);
  std::cout << "Queue manager '" << qmgr << "' created; dead-letter queue " << kDeadLetterQueue
            << "\n";
  return kExitOk;
}

int cmdDelete(const std::string& qmgr, bool force) {
  std::string e = isAmqpBound(qmgr) ? deleteAmqpManager(qmgr) : deleteManager(qmgr, force);
  return e.empty() ? kExitOk : fail(e);
}

int cmdDefine(const std::string& qmgr, const QueueInfo& q) {
  std::string e = isAmqpBound(qmgr) ? defineAmqpQueue(qmgr, q) : defineQueue(qmgr, q);
  return e.empty() ? kExitOk : fail(e);
}

int cmdList(const std::string& qmgr) {
  std::vector<QueueInfo> queues;
  std::string e = isAmqpBound(qmgr) ? listAmqpQueues(qmgr, queues) : listQueues(qmgr, queues);
  if (!e.empty()) return fail(e);
  // The heading and the rows share column widths; an overlong name pushes its row to the right
  // instead of being cut.
  std::printf("%-48s %10s %10s %10s %9s %s\n", "QUEUE", "DEPTH", "MAXDEPTH", "MAXLENGTH",
              "THRESHOLD", "BACKOUTQ");
  for (const QueueInfo& q : queues) {
    std::printf("%-48s %10lld %10lld %10lld %9d %s\n", q.name.c_str(),
                static_cast<long long>(q.depth), static_cast<long long>(q.maxDepth),
                static_cast<long long>(q.maxLength), q.backoutThreshold, q.backoutQueue.c_str());
  }
  return kExitOk;
}

int cmdCheck(const std::string& qmgr) {
  std::vector<std::string> problems;
  // An error text ends the command before problems is looked at.
  if (std::string e = checkManager(qmgr, problems); !e.empty()) return fail(e);
  if (problems.empty()) {
    std::cout << "Queue manager '" << qmgr << "': database intact, depths consistent\n";
    return kExitOk;
  }
  for (const std::string& p : problems) std::cerr << "tamrisk-qm: " << qmgr << ": " << p << "\n";
  return fail("queue manager '" + qmgr + "' failed its check (" + std::to_string(problems.size()) +
              " problem(s))");
}

}  // namespace tamrisk::queue
