// tamrisk-qm: creates and deletes queue managers, defines queues, and puts, gets, browses and
// counts messages from the command line. This file reads the command line; the subcommands live in
// qm_*_commands.cpp.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <iostream>
#include <string>
#include <vector>

#include "queue/admin.h"
#include "queue/qm/qm_commands.h"
#include "queue/qm/qm_suggest.h"
#include "queue/qm/qm_support.h"
#include "tamrisk_version.h"

using namespace tamrisk::queue;

namespace {

// The subcommand names a mistyped word is compared with ("help" included).
std::vector<std::string> subcommandNames(CLI::App& app) {
  std::vector<std::string> names;
  // The empty filter asks CLI11 for the subcommands that are defined; the call without an argument
  // would give only those parsed, which is no help after a failed parse.
  for (const CLI::App* sub : app.get_subcommands({})) names.push_back(sub->get_name());
  return names;
}

// "unknown subcommand 'lsit'; did you mean 'list'?" on standard error; kExitUsage.
int unknownSubcommand(CLI::App& app, const std::string& word) {
  std::cerr << "tamrisk-qm: unknown subcommand '" << word << "'";
  // An empty result means no name was close enough, and the message then goes straight on to the
  // pointer to --help.
  if (std::string near = closestWord(word, subcommandNames(app)); !near.empty()) {
    std::cerr << "; did you mean '" << near << "'?";
  }
  std::cerr << " (see tamrisk-qm --help for the list)\n";
  return kExitUsage;
}

// --format on the subcommands that can write JSON.
void addFormat(CLI::App* sub, std::string& format, const std::string& json) {
  // The four subcommands that call this bind the same string. That works because one run parses
  // one subcommand, and the check leaves only the two values that main later turns into a Format.
  sub->add_option("--format", format, "text (default) or json: " + json)
      ->check(CLI::IsMember({"text", "json"}));
}

}  // namespace

// Declares the options, parses, answers help, then runs the one subcommand that was parsed. CLI11
// writes into the local variables bound below, so these must outlive the parse, and a variable
// whose option is not given keeps its initial value.
int main(int argc, char** argv) {
  CLI::App app{
      "Administers queue managers: those of the embedded message store, and those bound to "
      "RabbitMQ brokers (create --amqp), whose queues it defines, lists and counts and whose "
      "messages it puts, gets and browses.\n"
      "Data folder: $TAMRISK_DATA_DIR, else $XDG_STATE_HOME/tamrisk, else "
      "~/.local/state/tamrisk.",
      "tamrisk-qm"};
  app.footer(std::string("Each queue manager gets the dead-letter queue ") + kDeadLetterQueue +
             "; a queue holds at most " + std::to_string(kDefaultMaxDepth) +
             " messages unless define --max-depth says otherwise.\n"
             "list, status, depth and browse write JSON with --format json (browse: one object "
             "a line, one line a message).\n"
             "tamrisk-qm help SUBCOMMAND (or SUBCOMMAND --help) tells more of each.\n"
             "Exit status: 0 success, 1 failure, 2 no message (get) or not available on a queue "
             "manager bound to a broker, 64 wrong arguments.");
  app.set_version_flag("-V,--version", "tamrisk-qm " TAMRISK_VERSION);
  // Exactly one subcommand: none at all is a parse error, which ends in the usage status below.
  app.require_subcommand(1);
  // This option belongs to the program, so it stands before the subcommand's name. It is the only
  // program option that takes a separate value, and the search for a mistyped subcommand after a
  // failed parse relies on that; another such option has to be added there too.
  double timeout = 30;
  app.add_option("--timeout", timeout,
                 "Seconds to wait for a lock another process holds before giving up (30)")
      ->check(CLI::Range(0.001, 86400.0));
  // Shared by the subcommands: each binds its own QMGR and QUEUE positionals to these two, and
  // only the parsed one fills them. define is the exception for the queue, whose name goes into
  // its QueueInfo.
  std::string qmgr;
  std::string queue;

  auto* create = app.add_subcommand("create", "Create a queue manager");
  std::string durability = "normal";
  create->add_option("QMGR", qmgr, "Queue manager name")->required();
  // Kept in a variable so that --amqp can exclude it. Only an explicit --durability conflicts; the
  // default "normal" is still passed to cmdCreate along with the brokers.
  auto* durabilityOpt =
      create->add_option("--durability", durability,
                         "normal: survives any process crash (default); full: also power loss");
  durabilityOpt->check(CLI::IsMember({"normal", "full"}));
  std::vector<std::string> brokers;
  // Takes one or more URLs, in the order given. Without the option the vector stays empty, and
  // that is what cmdCreate passes on.
  create
      ->add_option("--amqp", brokers,
                   "Keep the queues on a RabbitMQ broker instead: amqp://[user[:password]@]host"
                   "[:port][/vhost], or amqps://...[?cacertfile=FILE] over TLS (the broker's "
                   "certificate and host always checked), several for a cluster (tried in "
                   "turn); the password is kept "
                   "in a file only you may read, or comes from $TAMRISK_AMQP_PASSWORD")
      ->expected(1, -1)
      ->excludes(durabilityOpt);

  auto* del = app.add_subcommand("delete", "Delete a queue manager and all its messages");
  del->add_option("QMGR", qmgr, "Queue manager name")->required();
  bool forceDelete = false;
  del->add_flag("--force", forceDelete,
                "Also remove a queue manager whose database is damaged (no live process may "
                "still be connected)");

  // The defaults are set before the options are bound, since an option that is not given leaves
  // its field alone. The range checks apply only to values from the command line.
  QueueInfo def;
  def.maxDepth = kDefaultMaxDepth;
  def.maxLength = kDefaultMaxLength;
  auto* define =
      app.add_subcommand("define", "Define a local queue (at most " +
                                       std::to_string(kDefaultMaxDepth) + " messages by default)");
  define->add_option("QMGR", qmgr, "Queue manager name")->required();
  define->add_option("QUEUE", def.name, "Queue name")->required();
  define->add_option("--max-depth", def.maxDepth, "Most messages the queue holds (5000)")
      ->check(CLI::Range(1LL, 999999999LL));
  // Zero is allowed here, unlike for the depth: such a queue takes only empty messages. The upper
  // bound is the same constant that put checks a body against.
  define->add_option("--max-length", def.maxLength, "Longest message in bytes (4194304)")
      ->check(CLI::Range(0LL, static_cast<long long>(kManagerMaxLength)));
  define->add_option("--backout-queue", def.backoutQueue,
                     "Queue for messages backed out too often");
  define
      ->add_option("--backout-threshold", def.backoutThreshold,
                   "Backouts after which a message goes to the backout queue (0: never)")
      ->check(CLI::Range(0, 999999999));

  auto* alter = app.add_subcommand("alter", "Change a queue's limits or backout settings");
  // Holds only the values as parsed. Which of them were really given is read from the option
  // pointers kept below, so a field that was not named is never taken for a change.
  QueueInfo altered;
  alter->add_option("QMGR", qmgr, "Queue manager name")->required();
  alter->add_option("QUEUE", queue, "Queue name")->required();
  auto* alterDepth =
      alter->add_option("--max-depth", altered.maxDepth, "Most messages the queue holds")
          ->check(CLI::Range(1LL, 999999999LL));
  auto* alterLength =
      alter->add_option("--max-length", altered.maxLength, "Longest message in bytes")
          ->check(CLI::Range(0LL, static_cast<long long>(kManagerMaxLength)));
  auto* alterBackoutQueue = alter->add_option("--backout-queue", altered.backoutQueue,
                                              "Queue for messages backed out too often ('': none)");
  auto* alterThreshold =
      alter
          ->add_option("--backout-threshold", altered.backoutThreshold,
                       "Backouts after which a message goes to the backout queue (0: never)")
          ->check(CLI::Range(0, 999999999));
  alter->footer(
      "The max depth holds for the next put; the others for queues opened afterwards (a running "
      "flow host keeps the settings it opened with until it starts again).");

  auto* deleteQueue = app.add_subcommand(
      "delete-queue", "Delete a queue (refused while it is open or holds messages)");
  bool forceDeleteQueue = false;
  deleteQueue->add_option("QMGR", qmgr, "Queue manager name")->required();
  deleteQueue->add_option("QUEUE", queue, "Queue name")->required();
  deleteQueue->add_flag("--force", forceDeleteQueue,
                        "Also delete the messages it holds (never those of open units of work)");

  auto* list = app.add_subcommand(
      "list", "List the queues of a queue manager, or without one the queue managers");
  // Not required, unlike in the other subcommands that take a QMGR: left out, it stays empty and
  // cmdList lists the queue managers.
  list->add_option("QMGR", qmgr, "Queue manager name");
  // Declared once, ahead of its first use by list; status, depth and browse bind it too.
  std::string format = "text";
  addFormat(list, format,
            "{\"dataFolder\", \"queueManagers\": [{\"name\", \"store\", \"durability\", "
            "\"queues\", \"connections\", \"location\", \"problem\"}]}, or with QMGR "
            "{\"queueManager\", \"queues\": [{\"name\", \"depth\", \"maxDepth\", \"maxLength\", "
            "\"backoutThreshold\", \"backoutQueue\"}]}; null where a value is not known");
  list->footer(
      "An existing data folder without queue managers lists none (status 0); a data folder that "
      "does not exist is an error (status 1).");

  auto* status = app.add_subcommand(
      "status",
      "Show each queue's depth, messages held by open units of work, open input and output "
      "handles and the age of its oldest message");
  status->add_option("QMGR", qmgr, "Queue manager name")->required();
  addFormat(status, format,
            "{\"queueManager\", \"connections\", \"queues\": [{\"name\", \"depth\", "
            "\"uncommitted\", \"inputHandles\", \"outputHandles\", \"oldestPutTime\" (ISO 8601 "
            "UTC), \"oldestAgeSeconds\"}]}; the oldest are null for an empty queue");

  auto* depth = app.add_subcommand("depth", "Print the number of messages on a queue");
  depth->add_option("QMGR", qmgr, "Queue manager name")->required();
  depth->add_option("QUEUE", queue, "Queue name")->required();
  addFormat(depth, format,
            "{\"queueManager\", \"queue\", \"depth\"}; a depth that cannot be read is an error, "
            "never a guess");

  auto* put = app.add_subcommand(
      "put", "Put a message (TEXT, --file, or standard input), or one a line (--lines)");
  // The body has to live until cmdPut returns, because the source holds only a pointer to it.
  std::string text;
  // Starts with a count of 1 and no text, file or lines, which means one message read from
  // standard input.
  PutSource source;
  put->add_option("QMGR", qmgr, "Queue manager name")->required();
  put->add_option("QUEUE", queue, "Queue name")->required();
  auto* textOpt = put->add_option("TEXT", text, "Message body");
  auto* fileOpt =
      put->add_option("--file", source.file, "Read the body from this file")->excludes(textOpt);
  // Goes with TEXT, --file or standard input, since the body is read once and put repeatedly. Only
  // --lines excludes it, as there each line is a message of its own.
  auto* countOpt = put->add_option("--count", source.count, "Put the message this many times")
                       ->check(CLI::Range(1LL, 999999999LL));
  put->add_option("--lines", source.lines,
                  "Put each line of this file ('-': standard input) as a message, on one "
                  "connection; prints the count and rate at the end")
      ->excludes(textOpt)
      ->excludes(fileOpt)
      ->excludes(countOpt);

  auto* get = app.add_subcommand("get", "Get one message and print its body");
  double waitSeconds = 0;
  bool getAll = false;
  get->add_option("QMGR", qmgr, "Queue manager name")->required();
  get->add_option("QUEUE", queue, "Queue name")->required();
  // Has no range check because a negative value has a meaning: wait without limit. The default of
  // 0 returns at once when the queue is empty.
  get->add_option("--wait", waitSeconds,
                  "Seconds to wait for a message (negative: forever); with --all, for each");
  get->add_flag("--all", getAll,
                "Get every message, each body followed by a newline, until none is left");

  auto* browse = app.add_subcommand("browse", "Show every message without removing it");
  browse->add_option("QMGR", qmgr, "Queue manager name")->required();
  browse->add_option("QUEUE", queue, "Queue name")->required();
  bool browseHex = false;
  browse->add_flag("--hex", browseHex, "Show each body as a hexadecimal dump");
  addFormat(browse, format,
            "one object a line, one line a message: {\"index\", \"length\", \"priority\", "
            "\"backouts\", \"putTime\", \"msgId\", \"correlId\", \"bodyEncoding\", \"body\"}; "
            "bodyEncoding is \"text\" for a UTF-8 body shown as it is, \"hex\" otherwise (and "
            "with --hex)");

  auto* purge = app.add_subcommand("purge", "Remove every message not held by a unit of work");
  purge->add_option("QMGR", qmgr, "Queue manager name")->required();
  purge->add_option("QUEUE", queue, "Queue name")->required();

  auto* check = app.add_subcommand(
      "check", "Check the database's integrity and each queue's depth against its messages");
  check->add_option("QMGR", qmgr, "Queue manager name")->required();

  // An ordinary subcommand, so it counts as the one that is required, and its name is among those
  // a mistyped word is compared with.
  auto* help = app.add_subcommand("help", "Show this help, or what a subcommand does");
  std::string helpTopic;
  help->add_option("SUBCOMMAND", helpTopic, "The subcommand to describe");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // Help and version end here too, with status 0; anything else is wrong usage.
    if (e.get_exit_code() == 0) return app.exit(e);
    // The word after the program's own options names the subcommand; after any other option,
    // CLI11 says best what is wrong.
    int word = 1;
    // Steps over the program's options to find the subcommand word. For "tamrisk-qm --timeout 5
    // lsit" the index goes from 1 to 3 and stops at "lsit"; with "--timeout=5" it goes from 1 to
    // 2. A trailing "--timeout" without a value moves it past the end, which the bounds check
    // below catches.
    while (word < argc && argv[word][0] == '-') {
      const std::string option = argv[word];
      if (option == "--timeout") {
        word += 2;
      } else if (option.rfind("--timeout=", 0) == 0) {
        word += 1;
      } else {
        // Ends the loop and also rules out a suggestion, since it is not known here whether the
        // next word is this option's value.
        word = argc;
      }
    }
    const std::vector<std::string> names = subcommandNames(app);
    // A word that is a known subcommand means the mistake lies in its arguments, so CLI11's own
    // message is the useful one. The same holds when there is no word at all.
    if (word < argc && std::find(names.begin(), names.end(), argv[word]) == names.end()) {
      return unknownSubcommand(app, argv[word]);
    }
    // Called for the message it prints. CLI11's own exit code is dropped, so that each kind of
    // wrong usage ends with the same status.
    app.exit(e);
    return kExitUsage;
  }

  // Answered before the lock timeout and the data folder come into play, so help works on a
  // machine where no queue manager exists yet.
  if (help->parsed()) {
    // The help of the program itself, not of the help subcommand that was parsed.
    app.clear();
    // Clearing the parse results does not touch the bound variable, so the topic can still be read
    // here.
    if (helpTopic.empty()) {
      std::cout << app.help();
      return kExitOk;
    }
    for (CLI::App* sub : app.get_subcommands({})) {
      if (sub->get_name() == helpTopic) {
        // The program's name is passed in so that the usage line shows the whole command, not the
        // subcommand alone.
        std::cout << sub->help(app.get_name());
        return kExitOk;
      }
    }
    return unknownSubcommand(app, helpTopic);
  }

  // Set before any command runs, so that it is in force for the first lock a command takes.
  setLockTimeout(timeout);
  // create makes the manager, and its data folder; the rest need both.
  commandManager = create->parsed() ? "" : qmgr;
  // The option's check has refused anything but the two names, so whatever is not "json" is
  // "text", including when the option was not given.
  const Format outputFormat = format == "json" ? Format::json : Format::text;
  try {
    // Must stay ahead of the data folder check: on a first run there is no folder yet, and the
    // check would refuse the very command that makes it.
    if (create->parsed()) return cmdCreate(qmgr, durability, brokers);
    // Guards all the commands below, which can therefore assume that the folder exists. Its status
    // is returned as it is.
    if (int s = requireDataFolder(); s != kExitOk) return s;
    if (del->parsed()) return cmdDelete(qmgr, forceDelete);
    if (define->parsed()) return cmdDefine(qmgr, def);
    if (alter->parsed()) {
      // Only options that appeared on the command line are copied. "--max-length 0" is thus a
      // change to 0, while leaving the option out changes nothing; comparing values could not tell
      // the two apart. With no option given the set stays empty, and cmdAlter handles that case.
      QueueAlteration changes;
      if (alterDepth->count() > 0) changes.maxDepth = altered.maxDepth;
      if (alterLength->count() > 0) changes.maxLength = altered.maxLength;
      if (alterBackoutQueue->count() > 0) changes.backoutQueue = altered.backoutQueue;
      if (alterThreshold->count() > 0) changes.backoutThreshold = altered.backoutThreshold;
      return cmdAlter(qmgr, queue, changes);
    }
    if (deleteQueue->parsed()) return cmdDeleteQueue(qmgr, queue, forceDeleteQueue);
    if (list->parsed()) return cmdList(qmgr, outputFormat);
    if (status->parsed()) return cmdStatus(qmgr, outputFormat);
    if (depth->parsed()) return cmdDepth(qmgr, queue, outputFormat);
    if (put->parsed()) {
      // Goes by whether TEXT was given, not by its content: an empty argument puts an empty
      // message, whereas no argument leaves the pointer null and cmdPut reads the file or standard
      // input.
      if (textOpt->count() > 0) source.text = &text;
      return cmdPut(qmgr, queue, source);
    }
    if (get->parsed()) return cmdGet(qmgr, queue, waitSeconds, getAll);
    if (browse->parsed()) return cmdBrowse(qmgr, queue, browseHex, outputFormat);
    if (purge->parsed()) return cmdPurge(qmgr, queue);
    if (check->parsed()) return cmdCheck(qmgr);
  } catch (const std::exception& e) {
    // Turns an exception from a command into an ordinary reported failure instead of ending the
    // process abnormally.
    return fail(e.what());
  }
  // Not reached in normal use, because the parser insists on a subcommand and each one returns
  // above. A subcommand added without a branch here would end with this status and no message.
  return kExitUsage;
}
