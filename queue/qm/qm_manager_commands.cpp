/*
 * Carries out the subcommands that manage queue managers and their queues. Each command obtains an
 * administration object for the named manager, makes one request through it, and turns the
 * resulting status into an exit status; creation and the listing of all managers call free
 * functions instead, as they have no single existing manager to ask. Requests fill a variable of
 * the caller, and the result is printed only after the status proves good, as aligned text or as
 * one JSON document. Results go to standard output.
 */
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>

#include "queue/admin.h"
#include "queue/names.h"
#include "queue/qm/qm_commands.h"
#include "queue/qm/qm_json.h"
#include "queue/qm/qm_support.h"

namespace tamrisk::queue {

// The two options have been checked against each other by the parser. The confirmation is printed
// only once the manager exists.
int cmdCreate(const std::string& qmgr, const std::string& durability,
              const std::vector<std::string>& brokers) {
  CreateOptions options;
  options.fullDurability = durability == "full";
  options.brokers = brokers;
  if (Status s = createQueueManager(qmgr, options); !s.ok()) return report(s);
  std::cout << "Queue manager '" << qmgr << "' created; dead-letter queue " << kDeadLetterQueue
            << "\n";
  return kExitOk;
}

int cmdDelete(const std::string& qmgr, bool force) { return report(adminOf(qmgr)->remove(force)); }

// The ranges of the numbers were checked on the command line; the rest is for the backend to
// judge, and its status is what gets reported.
int cmdDefine(const std::string& qmgr, const QueueInfo& q) {
  return report(adminOf(qmgr)->defineQueue(q));
}

namespace {

// "12.3s", "4m05s", "2h07m", "3d04h": a duration at a glance.
std::string ageText(std::int64_t ms) {
  char text[32];
  // Whole seconds choose the unit, and each form shows two units at most, cut off rather than
  // rounded: 7,620,000 ms is 7620 s, so 2 hours and 127 % 60 = 7 minutes, "2h07m". A negative age,
  // from a put time ahead of this clock, falls in the first branch and shows as "0.0s".
  std::int64_t s = ms / 1000;
  if (s < 60) {
    std::snprintf(text, sizeof text, "%.1fs", static_cast<double>(ms < 0 ? 0 : ms) / 1000);
  } else if (s < 3600) {
    std::snprintf(text, sizeof text, "%lldm%02llds", static_cast<long long>(s / 60),
                  static_cast<long long>(s % 60));
  } else if (s < 86400) {
    std::snprintf(text, sizeof text, "%lldh%02lldm", static_cast<long long>(s / 3600),
                  static_cast<long long>(s / 60 % 60));
  } else {
    std::snprintf(text, sizeof text, "%lldd%02lldh", static_cast<long long>(s / 86400),
                  static_cast<long long>(s / 3600 % 24));
  }
  return text;
}

int listManagersJson(const std::vector<ManagerListing>& managers) {
  // An explicit array, so that no managers gives [] where a default-constructed value would be
  // written as null.
  Json list = Json::array();
  for (const ManagerListing& m : managers) {
    // The counts and the durability mean something only for an embedded manager that could be
    // read. For the others they are written as null, so a consumer cannot mistake a leftover
    // default for a real count.
    const bool readable = !m.bound && m.problem.empty();
    // The JSON library reads a braced list of pairs that each begin with a string as an object;
    // the pairs become its fields in this order.
    list.push_back({
        {"name", m.name},
        {"store", m.bound ? "rabbitmq" : "embedded"},
        {"durability", readable ? Json(m.durability) : Json(nullptr)},
        {"queues", readable ? countOrNull(m.queues) : nullptr},
        {"connections", readable ? countOrNull(m.connections) : nullptr},
        {"location", m.bound ? Json(amqpAdmin(m.name)->location()) : nullptr},
        {"problem", m.problem.empty() ? Json(nullptr) : Json(m.problem)},
    });
  }
  return writeJson({{"dataFolder", dataDirectory()}, {"queueManagers", list}})
             ? kExitOk
             : fail("cannot write the list");
}

int listManagersCommand(Format format) {
  std::vector<ManagerListing> managers;
  // A failure here concerns the search as a whole. Trouble with one manager arrives in its entry's
  // problem field and does not stop the listing.
  if (Status s = findManagers(managers); !s.ok()) return report(s);
  if (format == Format::json) return listManagersJson(managers);
  std::printf("%-24s %-9s %-10s %6s %11s\n", "QMGR", "STORE", "DURABILITY", "QUEUES",
              "CONNECTIONS");
  for (const ManagerListing& m : managers) {
    // A bound manager is tested first, because its row shows where its broker is in place of the
    // durability and the counts. An embedded one with a problem shows that text in the same place.
    if (m.bound) {
      std::string where = amqpAdmin(m.name)->location();
      std::printf("%-24s %-9s %s\n", m.name.c_str(), "rabbitmq", where.c_str());
    } else if (!m.problem.empty()) {
      std::printf("%-24s %-9s %s\n", m.name.c_str(), "embedded", m.problem.c_str());
    } else {
      std::printf("%-24s %-9s %-10s %6lld %11d\n", m.name.c_str(), "embedded", m.durability.c_str(),
                  static_cast<long long>(m.queues), m.connections);
    }
  }
  return kExitOk;
}

}  // namespace

int cmdList(const std::string& qmgr, Format format) {
  // No name means the parser saw no QMGR, so the managers themselves are listed.
  if (qmgr.empty()) return listManagersCommand(format);
  std::vector<QueueInfo> queues;
  if (Status s = adminOf(qmgr)->listQueues(queues); !s.ok()) return report(s);
  if (format == Format::json) {
    // Stays [] for a manager without queues.
    Json list = Json::array();
    for (const QueueInfo& q : queues) {
      list.push_back(
          {{"name", q.name},
           {"depth", countOrNull(q.depth)},
           {"maxDepth", q.maxDepth},
           {"maxLength", q.maxLength},
           {"backoutThreshold", q.backoutThreshold},
           {"backoutQueue", q.backoutQueue.empty() ? Json(nullptr) : Json(q.backoutQueue)}});
    }
    return writeJson({{"queueManager", qmgr}, {"queues", list}}) ? kExitOk
                                                                 : fail("cannot write the list");
  }
  std::printf("%-48s %10s %10s %10s %9s %s\n", "QUEUE", "DEPTH", "MAXDEPTH", "MAXLENGTH",
              "THRESHOLD", "BACKOUTQ");
  for (const QueueInfo& q : queues) {
    // A depth the backend could not tell is shown as such, never as a number.
    const std::string depth = q.depth < 0 ? "unknown" : std::to_string(q.depth);
    std::printf("%-48s %10s %10lld %10lld %9d %s\n", q.name.c_str(), depth.c_str(),
                static_cast<long long>(q.maxDepth),
                static_cast<long long>(q.maxLength), q.backoutThreshold, q.backoutQueue.c_str());
  }
  return kExitOk;
}

int cmdCheck(const std::string& qmgr) {
  std::vector<std::string> problems;
  // Two outcomes are kept apart: a bad status means that the check could not be carried out, while
  // a good one with entries in the list means that it ran and found something.
  if (Status s = adminOf(qmgr)->check(problems); !s.ok()) return report(s);
  if (problems.empty()) {
    std::cout << "Queue manager '" << qmgr << "': database intact, depths consistent\n";
    return kExitOk;
  }
  // Each problem gets a line of its own that names the manager, and the closing failure gives
  // their number and the exit status.
  for (const std::string& p : problems) std::cerr << "tamrisk-qm: " << qmgr << ": " << p << "\n";
  return fail("queue manager '" + qmgr + "' failed its check (" + std::to_string(problems.size()) +
              " problem(s))");
}

int cmdStatus(const std::string& qmgr, Format format) {
  ManagerState st;
  if (Status s = adminOf(qmgr)->status(st); !s.ok()) return report(s);
  // Read once, after the state has been fetched, so that the ages of all queues refer to the same
  // moment. It is the wall clock because put times are milliseconds since 1970 too.
  std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  if (format == Format::json) {
    Json queues = Json::array();
    for (const QueueState& q : st.queues) {
      // A negative put time marks a queue without an oldest message; both fields about it then
      // become null.
      const bool empty = q.oldestPutMs < 0;
      queues.push_back(
          {{"name", q.name},
           {"depth", countOrNull(q.depth)},
           {"uncommitted", countOrNull(q.held)},
           {"inputHandles", countOrNull(q.inputHandles)},
           {"outputHandles", countOrNull(q.outputHandles)},
           {"oldestPutTime", empty ? Json(nullptr) : Json(isoTimeText(q.oldestPutMs))},
           {"oldestAgeSeconds",
            empty ? Json(nullptr)
                  : Json(static_cast<double>(std::max<std::int64_t>(now - q.oldestPutMs, 0)) /
                         1000)}});
    }
    return writeJson({{"queueManager", qmgr}, {"connections", st.connections}, {"queues", queues}})
               ? kExitOk
               : fail("cannot write the status");
  }
  // Starts at the length of the heading "QUEUE" and grows to the longest name, so the columns line
  // up whatever the queues are called.
  int width = 5;
  for (const QueueState& q : st.queues) width = std::max(width, static_cast<int>(q.name.size()));
  std::printf("Queue manager '%s': %d connection(s)\n", qmgr.c_str(), st.connections);
  std::printf("%-*s %10s %11s %6s %6s %s\n", width, "QUEUE", "DEPTH", "UNCOMMITTED", "INPUT",
              "OUTPUT", "OLDEST");
  for (const QueueState& q : st.queues) {
    // The dash stands for a queue with no oldest message, which would otherwise show an age
    // counted from a negative time.
    std::string age = q.oldestPutMs < 0 ? "-" : ageText(now - q.oldestPutMs);
    std::printf("%-*s %10lld %11lld %6lld %6lld %s\n", width, q.name.c_str(),
                static_cast<long long>(q.depth), static_cast<long long>(q.held),
                static_cast<long long>(q.inputHandles), static_cast<long long>(q.outputHandles),
                age.c_str());
  }
  return kExitOk;
}

int cmdAlter(const std::string& qmgr, const std::string& queue, const QueueAlteration& changes) {
  // Held in a variable because the object is needed in either branch below.
  std::unique_ptr<Admin> admin = adminOf(qmgr);
  if (changes.empty()) {
    // A manager that cannot alter at all says so before the usage is judged.
    if (Status s = admin->alterQueue(queue, changes); !s.ok()) return report(s);
    std::cerr << "tamrisk-qm: alter: nothing to change (give --max-depth, --max-length, "
                 "--backout-queue or --backout-threshold)\n";
    return kExitUsage;
  }
  // Reached only with at least one change, which goes to the backend in a single request.
  return report(admin->alterQueue(queue, changes));
}

int cmdDeleteQueue(const std::string& qmgr, const std::string& queue, bool force) {
  // Filled in by the call. The number is mentioned only when it is above 0, so deleting an empty
  // queue prints just the first part.
  std::int64_t removed = 0;
  if (Status s = adminOf(qmgr)->deleteQueue(queue, force, removed); !s.ok()) return report(s);
  std::cout << "Queue '" << queue << "' deleted";
  if (removed > 0) std::cout << " with " << removed << " message(s)";
  std::cout << "\n";
  return kExitOk;
}

}  // namespace tamrisk::queue
