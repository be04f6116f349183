// tamrisk-qm: creates and deletes queue managers, defines queues, and puts, gets, browses and
// counts messages from the command line.
#include <CLI/CLI.hpp>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "queue/amqp_admin.h"
#include "queue/amqp_binding.h"
#include "queue/names.h"
#include "queue/store.h"
#include "tamrisk/queue_api.h"
#include "tamrisk_version.h"

namespace {

using namespace tamrisk::queue;

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitNoMessage = 2;
constexpr int kExitUsage = 64;

const char* reasonText(MQLONG reason) {
  switch (reason) {
    case MQRC_Q_MGR_NAME_ERROR:
      return "the queue manager does not exist";
    case MQRC_Q_MGR_NOT_AVAILABLE:
      return "the queue manager cannot be opened";
    case MQRC_UNKNOWN_OBJECT_NAME:
      return "the queue does not exist";
    case MQRC_Q_FULL:
      return "the queue is full";
    case MQRC_MSG_TOO_BIG_FOR_Q:
      return "the message is longer than the queue accepts";
    case MQRC_MSG_TOO_BIG_FOR_Q_MGR:
      return "the message is longer than any queue accepts";
    case MQRC_NO_MSG_AVAILABLE:
      return "no message is available";
    case MQRC_RESOURCE_PROBLEM:
      return "the store cannot be read or written";
    case MQRC_STORAGE_NOT_AVAILABLE:
      return "out of memory";
    case MQRC_STORAGE_MEDIUM_FULL:
      return "the file system holding the store is full";
    case MQRC_MAX_CONNS_LIMIT_REACHED:
      return "the queue manager has the most connections it allows";
    case MQRC_CONNECTION_BROKEN:
      return "a file of the store was removed or damaged while in use; connect again";
    case MQRC_BACKED_OUT:
      return "the unit of work was backed out";
    default:
      return "the call failed";
  }
}

int fail(const std::string& what) {
  std::cerr << "tamrisk-qm: " << what << "\n";
  return kExitFailed;
}

int failCall(const std::string& what, MQLONG cc, MQLONG reason) {
  std::string where;
  if (reason == MQRC_STORAGE_MEDIUM_FULL) where = " (" + dataDirectory() + ")";
  return fail(what + ": " + reasonText(reason) + where + " (completion code " + std::to_string(cc) +
              ", reason " + std::to_string(reason) + ")");
}

// A connection and one open queue, closed and disconnected on every path.
struct Open {
  MQHCONN hconn = MQHC_UNUSABLE_HCONN;
  MQHOBJ hobj = MQHO_UNUSABLE_HOBJ;
  int status = kExitOk;

  Open(const std::string& qmgr, const std::string& queue, MQLONG options, MQLONG type = MQOT_Q) {
    MQLONG cc = MQCC_OK;
    MQLONG rc = MQRC_NONE;
    if (!validName(qmgr)) {
      status = fail("invalid queue manager name '" + qmgr + "'");
      return;
    }
    MQCONN(qmgr.c_str(), &hconn, &cc, &rc);
    if (cc == MQCC_FAILED) {
      status = failCall("cannot connect to queue manager '" + qmgr + "'", cc, rc);
      return;
    }
    if (type == MQOT_Q && !validName(queue)) {
      status = fail("invalid queue name '" + queue + "'");
      return;
    }
    MQOD od = {MQOD_DEFAULT};
    od.ObjectType = type;
    padField(od.ObjectName, sizeof od.ObjectName, queue);
    MQOPEN(hconn, &od, options, &hobj, &cc, &rc);
    if (cc == MQCC_FAILED) {
      status =
          failCall("cannot open queue '" + queue + "' on queue manager '" + qmgr + "'", cc, rc);
    }
  }
  ~Open() {
    MQLONG cc;
    MQLONG rc;
    if (hobj != MQHO_UNUSABLE_HOBJ) MQCLOSE(hconn, &hobj, MQCO_NONE, &cc, &rc);
    if (hconn != MQHC_UNUSABLE_HCONN) MQDISC(&hconn, &cc, &rc);
  }
  bool ok() const { return status == kExitOk; }
};

// Gets or browses one message into `body`, growing the buffer when the message is longer.
MQLONG fetch(Open& q, MQLONG options, MQLONG waitMs, MQMD& md, std::string& body, MQLONG& cc) {
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    md = MQMD{MQMD_DEFAULT};
    MQGMO gmo = {MQGMO_DEFAULT};
    gmo.Options = options | MQGMO_NO_SYNCPOINT | (waitMs != 0 ? MQGMO_WAIT : 0);
    gmo.WaitInterval = waitMs;
    MQLONG length = 0;
    MQLONG rc = MQRC_NONE;
    MQGET(q.hconn, q.hobj, &md, &gmo, static_cast<MQLONG>(buffer.size()), buffer.data(), &length,
          &cc, &rc);
    if (rc == MQRC_TRUNCATED_MSG_FAILED && static_cast<std::size_t>(length) > buffer.size()) {
      buffer.resize(static_cast<std::size_t>(length));
      continue;
    }
    if (cc != MQCC_FAILED && rc == MQRC_NONE) body.assign(buffer.data(), length);
    return rc;
  }
}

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

int cmdDefine(const std::string& qmgr, const QueueInfo& q) {
  std::string e = isAmqpBound(qmgr) ? defineAmqpQueue(qmgr, q) : defineQueue(qmgr, q);
  return e.empty() ? kExitOk : fail(e);
}

int cmdList(const std::string& qmgr) {
  std::vector<QueueInfo> queues;
  std::string e = isAmqpBound(qmgr) ? listAmqpQueues(qmgr, queues) : listQueues(qmgr, queues);
  if (!e.empty()) return fail(e);
  std::printf("%-48s %10s %10s %10s %9s %s\n", "QUEUE", "DEPTH", "MAXDEPTH", "MAXLENGTH",
              "THRESHOLD", "BACKOUTQ");
  for (const QueueInfo& q : queues) {
    std::printf("%-48s %10lld %10lld %10lld %9d %s\n", q.name.c_str(),
                static_cast<long long>(q.depth), static_cast<long long>(q.maxDepth),
                static_cast<long long>(q.maxLength), q.backoutThreshold, q.backoutQueue.c_str());
  }
  return kExitOk;
}

int cmdDepth(const std::string& qmgr, const std::string& queue) {
  Open q(qmgr, queue, MQOO_INQUIRE);
  if (!q.ok()) return q.status;
  MQLONG selector = MQIA_CURRENT_Q_DEPTH;
  MQLONG depth = 0;
  MQLONG cc;
  MQLONG rc;
  MQINQ(q.hconn, q.hobj, 1, &selector, 1, &depth, 0, nullptr, &cc, &rc);
  if (cc != MQCC_OK) return failCall("cannot read the depth of '" + queue + "'", cc, rc);
  std::cout << depth << "\n";
  return kExitOk;
}

int cmdPut(const std::string& qmgr, const std::string& queue, const std::string* text,
           const std::string& file) {
  std::string body;
  if (text != nullptr) {
    body = *text;
  } else {
    std::ifstream in;
    std::istream* src = &std::cin;
    if (!file.empty()) {
      in.open(file, std::ios::binary);
      if (!in) return fail("cannot read " + file + ": " + std::strerror(errno));
      src = &in;
    }
    body.assign(std::istreambuf_iterator<char>(*src), std::istreambuf_iterator<char>());
    if (src->bad()) return fail("cannot read the message body");
  }
  if (body.size() > static_cast<std::size_t>(kManagerMaxLength)) {
    return fail("the message is longer than any queue accepts");
  }
  Open q(qmgr, queue, MQOO_OUTPUT);
  if (!q.ok()) return q.status;
  MQMD md = {MQMD_DEFAULT};
  MQPMO pmo = {MQPMO_DEFAULT};
  pmo.Options = MQPMO_NO_SYNCPOINT;
  MQLONG cc;
  MQLONG rc;
  MQPUT(q.hconn, q.hobj, &md, &pmo, static_cast<MQLONG>(body.size()), body.data(), &cc, &rc);
  if (cc == MQCC_FAILED) return failCall("cannot put to '" + queue + "'", cc, rc);
  return kExitOk;
}

int cmdGet(const std::string& qmgr, const std::string& queue, double waitSeconds) {
  Open q(qmgr, queue, MQOO_INPUT_AS_Q_DEF);
  if (!q.ok()) return q.status;
  MQLONG waitMs = waitSeconds < 0
                      ? MQWI_UNLIMITED
                      : static_cast<MQLONG>(std::min(std::ceil(waitSeconds * 1000), 2147483647.0));
  MQMD md;
  std::string body;
  MQLONG cc;
  MQLONG rc = fetch(q, 0, waitMs, md, body, cc);
  if (rc == MQRC_NO_MSG_AVAILABLE) {
    std::cerr << "tamrisk-qm: no message on '" << queue << "'\n";
    return kExitNoMessage;
  }
  if (rc != MQRC_NONE) return failCall("cannot get from '" + queue + "'", cc, rc);
  std::cout.write(body.data(), static_cast<std::streamsize>(body.size()));
  std::cout.flush();
  return std::cout ? kExitOk : fail("cannot write the message");
}

int cmdBrowse(const std::string& qmgr, const std::string& queue) {
  Open q(qmgr, queue, MQOO_BROWSE);
  if (!q.ok()) return q.status;
  MQLONG option = MQGMO_BROWSE_FIRST;
  for (int n = 1;; ++n) {
    MQMD md;
    std::string body;
    MQLONG cc;
    MQLONG rc = fetch(q, option, 0, md, body, cc);
    if (rc == MQRC_NO_MSG_AVAILABLE) return kExitOk;
    if (rc != MQRC_NONE) return failCall("cannot browse '" + queue + "'", cc, rc);
    option = MQGMO_BROWSE_NEXT;
    std::printf(
        "message %d: length=%zu priority=%d backouts=%d put=%.8s %.8s msgid=%s correlid=%s\n", n,
        body.size(), md.Priority, md.BackoutCount, md.PutDate, md.PutTime,
        hexText(md.MsgId, sizeof md.MsgId).c_str(),
        hexText(md.CorrelId, sizeof md.CorrelId).c_str());
    std::fwrite(body.data(), 1, body.size(), stdout);
    std::fputc('\n', stdout);
  }
}

int cmdPurge(const std::string& qmgr, const std::string& queue) {
  std::int64_t removed = 0;
  std::string e =
      isAmqpBound(qmgr) ? purgeAmqpQueue(qmgr, queue, &removed) : purgeQueue(qmgr, queue, &removed);
  if (!e.empty()) return fail(e);
  std::cout << removed << " message(s) removed\n";
  return kExitOk;
}

int cmdCheck(const std::string& qmgr) {
  std::vector<std::string> problems;
  if (std::string e = checkManager(qmgr, problems); !e.empty()) return fail(e);
  if (problems.empty()) {
    std::cout << "Queue manager '" << qmgr << "': database intact, depths consistent\n";
    return kExitOk;
  }
  for (const std::string& p : problems) std::cerr << "tamrisk-qm: " << qmgr << ": " << p << "\n";
  return fail("queue manager '" + qmgr + "' failed its check (" + std::to_string(problems.size()) +
              " problem(s))");
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "Administers the queue managers of the embedded message store.\n"
      "Data directory: $TAMRISK_DATA_DIR, else $XDG_STATE_HOME/tamrisk, else "
      "~/.local/state/tamrisk."};
  app.footer(std::string("Each queue manager gets the dead-letter queue ") + kDeadLetterQueue +
             ".\nExit status: 0 success, 1 failure, 2 no message (get), 64 wrong arguments.");
  app.set_version_flag("--version", "tamrisk-qm " TAMRISK_VERSION);
  app.require_subcommand(1);
  std::string qmgr;
  std::string queue;

  auto* create = app.add_subcommand("create", "Create a queue manager");
  std::string durability = "normal";
  create->add_option("QMGR", qmgr, "Queue manager name")->required();
  auto* durabilityOpt =
      create->add_option("--durability", durability,
                         "normal: survives any process crash (default); full: also power loss");
  durabilityOpt->check(CLI::IsMember({"normal", "full"}));
  std::vector<std::string> brokers;
  create
      ->add_option("--amqp", brokers,
                   "Keep the queues on a RabbitMQ broker instead: amqp://[user[:password]@]host"
                   "[:port][/vhost], several for a cluster (tried in turn); the password is kept "
                   "in a file only you may read, or comes from $TAMRISK_AMQP_PASSWORD")
      ->expected(1, -1)
      ->excludes(durabilityOpt);

  auto* del = app.add_subcommand("delete", "Delete a queue manager and all its messages");
  del->add_option("QMGR", qmgr, "Queue manager name")->required();
  bool forceDelete = false;
  del->add_flag("--force", forceDelete,
                "Also remove a queue manager whose database is damaged (no live process may "
                "still be connected)");

  QueueInfo def;
  def.maxDepth = kDefaultMaxDepth;
  def.maxLength = kDefaultMaxLength;
  auto* define = app.add_subcommand("define", "Define a local queue");
  define->add_option("QMGR", qmgr, "Queue manager name")->required();
  define->add_option("QUEUE", def.name, "Queue name")->required();
  define->add_option("--max-depth", def.maxDepth, "Most messages the queue holds (5000)")
      ->check(CLI::Range(1LL, 999999999LL));
  define->add_option("--max-length", def.maxLength, "Longest message in bytes (4194304)")
      ->check(CLI::Range(0LL, static_cast<long long>(kManagerMaxLength)));
  define->add_option("--backout-queue", def.backoutQueue,
                     "Queue for messages backed out too often");
  define
      ->add_option("--backout-threshold", def.backoutThreshold,
                   "Backouts after which a message goes to the backout queue (0: never)")
      ->check(CLI::Range(0, 999999999));

  auto* list = app.add_subcommand("list", "List the queues and their depths");
  list->add_option("QMGR", qmgr, "Queue manager name")->required();

  auto* depth = app.add_subcommand("depth", "Print the number of messages on a queue");
  depth->add_option("QMGR", qmgr, "Queue manager name")->required();
  depth->add_option("QUEUE", queue, "Queue name")->required();

  auto* put = app.add_subcommand("put", "Put a message (TEXT, --file, or standard input)");
  std::string text;
  std::string file;
  put->add_option("QMGR", qmgr, "Queue manager name")->required();
  put->add_option("QUEUE", queue, "Queue name")->required();
  auto* textOpt = put->add_option("TEXT", text, "Message body");
  put->add_option("--file", file, "Read the body from this file")->excludes(textOpt);

  auto* get = app.add_subcommand("get", "Get one message and print its body");
  double waitSeconds = 0;
  get->add_option("QMGR", qmgr, "Queue manager name")->required();
  get->add_option("QUEUE", queue, "Queue name")->required();
  get->add_option("--wait", waitSeconds, "Seconds to wait for a message (negative: forever)");

  auto* browse = app.add_subcommand("browse", "Show every message without removing it");
  browse->add_option("QMGR", qmgr, "Queue manager name")->required();
  browse->add_option("QUEUE", queue, "Queue name")->required();

  auto* purge = app.add_subcommand("purge", "Remove every message not held by a unit of work");
  purge->add_option("QMGR", qmgr, "Queue manager name")->required();
  purge->add_option("QUEUE", queue, "Queue name")->required();

  auto* check = app.add_subcommand(
      "check", "Check the database's integrity and each queue's depth against its messages");
  check->add_option("QMGR", qmgr, "Queue manager name")->required();

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // Help and version end here too, with status 0; anything else is wrong usage.
    return app.exit(e) == 0 ? kExitOk : kExitUsage;
  }

  try {
    if (create->parsed()) return cmdCreate(qmgr, durability, brokers);
    if (del->parsed()) {
      std::string e =
          isAmqpBound(qmgr) ? deleteAmqpManager(qmgr) : deleteManager(qmgr, forceDelete);
      return e.empty() ? kExitOk : fail(e);
    }
    if (define->parsed()) return cmdDefine(qmgr, def);
    if (list->parsed()) return cmdList(qmgr);
    if (depth->parsed()) return cmdDepth(qmgr, queue);
    if (put->parsed()) return cmdPut(qmgr, queue, textOpt->count() > 0 ? &text : nullptr, file);
    if (get->parsed()) return cmdGet(qmgr, queue, waitSeconds);
    if (browse->parsed()) return cmdBrowse(qmgr, queue);
    if (purge->parsed()) return cmdPurge(qmgr, queue);
    if (check->parsed()) return cmdCheck(qmgr);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  return kExitUsage;
}
