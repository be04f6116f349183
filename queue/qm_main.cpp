// tamrisk-qm: creates and deletes queue managers, defines queues, and puts, gets, browses and
// counts messages from the command line. This file reads the command line; the subcommands live in
// qm_*_commands.cpp.
#include <CLI/CLI.hpp>
#include <iostream>
#include <string>
#include <vector>

#include "queue/qm_commands.h"
#include "queue/qm_support.h"
#include "queue/store.h"
#include "tamrisk_version.h"

using namespace tamrisk::queue;

// Binds each subcommand's arguments to local variables, lets CLI11 fill and check them, then calls
// the one cmd function whose subcommand was given and returns its exit status. The variables must
// outlive the parse, since CLI11 writes to them through references.
int main(int argc, char** argv) {
  CLI::App app{
      "Administers the queue managers of the embedded message store.\n"
      "Data directory: $TAMRISK_DATA_DIR, else $XDG_STATE_HOME/tamrisk, else "
      "~/.local/state/tamrisk."};
  app.footer(std::string("Each queue manager gets the dead-letter queue ") + kDeadLetterQueue +
             ".\nExit status: 0 success, 1 failure, 2 no message (get), 64 wrong arguments.");
  app.set_version_flag("--version", "tamrisk-qm " TAMRISK_VERSION);
  // Exactly one subcommand is accepted, so at most one parsed() test below is true.
  app.require_subcommand(1);
  // Shared by the subcommands: since only one of them is parsed per run, they cannot overwrite
  // each other's names.
  std::string qmgr;
  std::string queue;

  auto* create = app.add_subcommand("create", "Create a queue manager");
  std::string durability = "normal";
  create->add_option("QMGR", qmgr, "Queue manager name")->required();
  auto* durabilityOpt =
      create->add_option("--durability", durability,
                         "normal: survives any process crash (default); full: also power loss");
  // Any other word is refused while parsing, so cmdCreate sees only these two values.
  durabilityOpt->check(CLI::IsMember({"normal", "full"}));
  std::vector<std::string> brokers;
  // Takes one or more addresses after a single --amqp. Together with --durability it is a usage
  // error; without it, brokers stays empty and durability carries its value.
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
  // Set before parsing because CLI11 writes a variable only when its option is given; otherwise
  // these defaults reach cmdDefine.
  def.maxDepth = kDefaultMaxDepth;
  def.maxLength = kDefaultMaxLength;
  auto* define = app.add_subcommand("define", "Define a local queue");
  define->add_option("QMGR", qmgr, "Queue manager name")->required();
  define->add_option("QUEUE", def.name, "Queue name")->required();
  // The default in this help text, like the one for --max-length, is typed out and not taken from
  // the constant, so change both together.
  define->add_option("--max-depth", def.maxDepth, "Most messages the queue holds (5000)")
      ->check(CLI::Range(1LL, 999999999LL));
  define->add_option("--max-length", def.maxLength, "Longest message in bytes (4194304)")
      ->check(CLI::Range(0LL, static_cast<long long>(kManagerMaxLength)));
  define->add_option("--backout-queue", def.backoutQueue,
                     "Queue for messages backed out too often");
  // Left out, the threshold keeps the value QueueInfo starts with, as does the backout queue's
  // name.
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
  // TEXT is not required, and its option is kept in a variable so that the dispatch can ask
  // whether it was given at all.
  auto* textOpt = put->add_option("TEXT", text, "Message body");
  put->add_option("--file", file, "Read the body from this file")->excludes(textOpt);

  auto* get = app.add_subcommand("get", "Get one message and print its body");
  // A double, so fractions such as --wait 0.5 can be given; without the option cmdGet receives 0.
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

  // Parsing has its own try block so that a wrong command line ends with 64, while a failure
  // inside a subcommand ends with 1. No subcommand has run yet at this point.
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // Help and version end here too, with status 0; anything else is wrong usage.
    return app.exit(e) == 0 ? kExitOk : kExitUsage;
  }

  // An exception that leaves a subcommand becomes an ordinary error line and kExitFailed instead
  // of ending the process through std::terminate.
  try {
    if (create->parsed()) return cmdCreate(qmgr, durability, brokers);
    if (del->parsed()) return cmdDelete(qmgr, forceDelete);
    if (define->parsed()) return cmdDefine(qmgr, def);
    if (list->parsed()) return cmdList(qmgr);
    if (depth->parsed()) return cmdDepth(qmgr, queue);
    // Counting the option tells an empty TEXT from a missing one: put QM Q "" passes a pointer to
    // an empty body, while put QM Q passes null and the body comes from the file or standard
    // input.
    if (put->parsed()) return cmdPut(qmgr, queue, textOpt->count() > 0 ? &text : nullptr, file);
    if (get->parsed()) return cmdGet(qmgr, queue, waitSeconds);
    if (browse->parsed()) return cmdBrowse(qmgr, queue);
    if (purge->parsed()) return cmdPurge(qmgr, queue);
    if (check->parsed()) return cmdCheck(qmgr);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  // Not reached while every subcommand above has its line in the dispatch; one added without such
  // a line would end here with the usage status.
  return kExitUsage;
}
