// tamrisk-broker: runs a message flow described by a flow file until SIGINT or SIGTERM, or checks
// that it can be deployed.
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "host/flow_file.h"
#include "host/flow_host.h"
#include "host/flow_probe.h"
#include "host/host_log.h"
#include "host/input_depth.h"
#include "host/instances.h"
#include "host/metrics_server.h"
#include "host/metrics_text.h"
#include "host/pid_file.h"
#include "host/plugin_search_path.h"
#include "host/queue_session.h"
#include "host/service_notify.h"
#include "host/status_line.h"
#include "runtime/runtime.h"
#include "tamrisk_version.h"

namespace {

constexpr int kExitFailure = 1;       // the flow stopped because something failed while it ran
constexpr int kExitUndeployable = 2;  // flow file, plug-in, node attribute, connection or queue
constexpr int kExitUsage = 64;        // wrong command line

constexpr const char* kDescription =
    "Runs message flows: loads the plug-in libraries a flow file names, creates and wires its "
    "nodes, and processes the input node's queue on one or more instance threads, one unit of "
    "work per message, until SIGINT or SIGTERM.";

constexpr const char* kRunFooter = R"text(
The flow file is JSON: broker, executionGroup, flow and queueManager (the names the nodes
see), plugins (libraries to load), nodes (label, class, attributes) and connections
({"from": "NODE.terminal", "to": "NODE.in"}); see examples/uuid-flow.json.
Built-in nodes:
  QueueInputNode   queueName, messageDomain (XML or BLOB, default BLOB), waitInterval
                   (ms, default 500), commitCount (messages per unit of work, default
                   1), commitInterval (ms a unit waits to fill, default 0),
                   commitBytes (a unit commits once the bodies it got and put reach
                   this many bytes, default 67108864 = 64 MiB); terminals out and
                   failure. Exactly one per flow.
  QueueOutputNode  queueName; terminal in. Writes the tree's MQMD and body under the
                   message's unit of work. A MsgId, CorrelId or AccountingToken holding
                   hexadecimal text (hyphens ignored) is written as those bytes, padded
                   with zeros; other text in those fields is refused with log entry 6.
The node of libtamrisk.so:
  UuidCreateNode   Stamps each message with a new time-based (version 1) UUID.
                   Terminals in, out (the stamped copy) and failure (the message
                   unchanged, when the path cannot be reached or written; log entry
                   11, 13 or 14 says why).
    CopyValueTo    Dotted path of the element that receives the UUID: "Root." then
                   element names, e.g. Root.XML.message.uuid or Root.MQMD.CorrelId.
                   Missing elements are created. With an XML body, a path that does
                   not start Root.XML., Root.MQMD. or Root.Properties. gets "XML."
                   put after "Root." (Root.uuid means Root.XML.uuid). Refused (the
                   flow does not deploy): a path not starting "Root.", "Root.XML"
                   alone. No default: without it every message goes to failure.
    IncludeSeparators  "false" (the default): 32 hexadecimal digits; any other
                   value ("true"): 36 characters with hyphens. Text goes into XML and
                   character elements (an existing character value keeps its
                   length: cut or blank-padded); a byte-array element such as
                   CorrelId receives the 16 bytes, zero-padded to its length.
Plug-ins: a name with a '/' is a path relative to the flow file; a bare file name is
looked up in the folders of TAMRISK_PLUGIN_PATH (colon-separated), then in the
installed plug-in folder (lib/tamrisk/plugins beside the program's bin folder), then
next to the flow file.
Messages: committed when the flow has returned for commitCount messages (or fewer,
when no more wait or the unit reached commitBytes); backed out on any broker
exception, the failing message then retried in a unit of its own; moved to the input
queue's backout queue (else the dead-letter queue) once backed out as many times as
the queue's backout threshold (3 when it sets none). A full output queue backs the
unit out without counting against its messages; the instance waits and retries
(log entries 12 and 13).
Connections must not form a loop: a flow whose connections lead back to a node is
refused.
Log: one line per entry, "<UTC time to the ms> <level> <catalogue>:<number> <text>
[inserts] (function, file:line)"; --log-format json writes one JSON object a line with
the fields time, level, catalogue, number, text, inserts, function, file and line.
Under a service manager ($NOTIFY_SOCKET, systemd's Type=notify): READY=1 once the flow
runs, STOPPING=1 at the stop, WATCHDOG=1 every half $WATCHDOG_USEC while it is healthy.
SIGHUP reopens the --log file (for log rotation that renames it) and logs entry
TAMRISK_HOST:15 in the new file; the flow goes on.
Every --status-interval seconds the log gets a status line (entry TAMRISK_HOST:11): the
rate over the interval, the totals and the backouts.
Exit status: 0 after a clean stop, 1 when the flow failed while running, 2 for a flow
that cannot be deployed, 64 for wrong usage.)text";

constexpr const char* kCheckFooter = R"(
Runs every check that run makes before it takes a message: the flow file, loops in the
connections, the plug-ins, each node's class and attributes, the terminals, and the
queue manager and queues (opened; nothing is read). Prints a summary of the flow and
exits 0, or prints the reason and exits 2; 64 for wrong usage.)";

// The options run and check share.
struct Common {
  std::string flowFile;
  // Empty means standard error, which may in turn be the journal.
  std::string logFile;
  std::string logFormat = "text";
};

// Registers the shared options on one subcommand. run and check write to the same Common, which
// works because a command line takes exactly one subcommand. The options keep references to its
// fields, so it has to outlive the parse.
void addCommon(CLI::App& command, Common& common) {
  command.add_option("FLOW", common.flowFile, "Flow file (JSON)")->required();
  command.add_option("--log", common.logFile,
                     "Append log entries to FILE instead of standard error");
  command.add_option("--log-format", common.logFormat, "text (default) or json: one object a line")
      ->check(CLI::IsMember({"text", "json"}));
}

// Whether standard error is the system journal's stream for this service ($JOURNAL_STREAM names its
// device and inode), where entries go without their time and with the journal's priority.
bool stderrIsTheJournal() {
  const char* stream = std::getenv("JOURNAL_STREAM");
  struct stat st {};
  if (stream == nullptr || fstat(STDERR_FILENO, &st) != 0) return false;
  unsigned long long device = 0, inode = 0;
  // The value is two decimal numbers with a colon between them: "9:4711" gives device 9 and inode
  // 4711. Anything that does not yield both numbers counts as no journal.
  if (std::sscanf(stream, "%llu:%llu", &device, &inode) != 2) return false;
  // The variable alone proves nothing: child processes inherit it even when their standard error
  // has been redirected, so both numbers must match what fstat() reports for the descriptor.
  return device == static_cast<unsigned long long>(st.st_dev) &&
         inode == static_cast<unsigned long long>(st.st_ino);
}

// Sends the log where the options say; false (after a message) when the file cannot be opened.
bool setUpLog(const Common& common) {
  namespace broker = tamrisk::broker;
  // A long-running host keeps no copy of its log in memory.
  broker::setLogKeepLimit(0);
  // json applies wherever the log goes. The journal format needs both an empty --log and a
  // matching standard error, because a log file would otherwise lose the time that the journal
  // adds by itself.
  broker::setLogFormat(common.logFormat == "json"                            ? broker::LogFormat::kJson
                       : common.logFile.empty() && stderrIsTheJournal() ? broker::LogFormat::kJournal
                                                                          : broker::LogFormat::kText);
  if (common.logFile.empty()) return true;
  try {
    tamrisk::host::useHostLogFile(common.logFile);
    return true;
  } catch (const std::exception& e) {
    std::cerr << "tamrisk-broker: --log " << common.logFile << ": " << e.what() << "\n";
    return false;
  }
}

// Deploys the flow and opens its queues once; null after printing the reason. With
// `waitForStore`, a queue manager that is only busy or unavailable for a while (a stopped process
// holding its lock, a full disk) does not stop the start: the instances wait for it and check
// the queues then.
std::unique_ptr<tamrisk::host::FlowHost> deploy(const std::string& flowFile, bool waitForStore) {
  namespace host = tamrisk::host;
  // The outer handler turns every standard exception into a printed reason and a null result.
  // Loading the file and building the host stand outside the inner try, so their errors end the
  // start even when waitForStore is set.
  try {
    auto flowHost = std::make_unique<host::FlowHost>(
        host::loadFlowFile(flowFile), host::pluginSearchPath(std::getenv("TAMRISK_PLUGIN_PATH")));
    try {
      flowHost->checkQueues();
    } catch (const host::QueueError& e) {
      // check passes false, so the error goes on to the outer handler and ends in exit status 2.
      // run passes true: the error becomes a warning in the log, and the queue check is left to
      // the instances.
      if (!waitForStore) throw;
      host::hostLog(
          CCI_LOG_WARNING, "main", 3,
          std::string("Queue manager not available at start, waiting for it: ") + e.what(),
          {flowHost->definition().queueManager});
      flowHost->checkQueuesLater();
    }
    return flowHost;
  } catch (const std::exception& e) {
    std::cerr << "tamrisk-broker: " << e.what() << "\n";
    return nullptr;
  }
}

// The first word that is neither an option nor a subcommand, for a message that names it.
std::optional<std::string> unknownSubcommand(CLI::App& app, int argc, char** argv) {
  // An option in first place means the mistake lies elsewhere, and the parser's own message is
  // used. "tamrisk-broker strat flow.json" gives "strat"; "tamrisk-broker run" without a flow file
  // gives nullopt, since run is a known name.
  if (argc < 2 || argv[1][0] == '-') return std::nullopt;
  const std::string word = argv[1];
  // The empty filter selects all registered subcommands; called without an argument,
  // get_subcommands() would list just those already parsed.
  for (const CLI::App* sub : app.get_subcommands({}))
    if (sub->get_name() == word) return std::nullopt;
  return word;
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread exists, so that every thread inherits the mask and only the main thread
  // takes SIGINT and SIGTERM.
  tamrisk::host::blockStopSignals();

  CLI::App app(kDescription, "tamrisk-broker");
  app.set_version_flag("-V,--version", "tamrisk-broker " TAMRISK_VERSION);
  // Exactly one subcommand a call, so the bare program name is a usage error.
  app.require_subcommand(1);
  app.footer(
      "Exit status: 0 success, 1 the flow failed while running, 2 a flow that cannot be "
      "deployed, 64 wrong usage.");
  Common common;
  int instances = 1;
  std::string pidFile;
  // 0 means no status lines. --status-interval accepts nothing below 0.001, so that value comes
  // from --no-status.
  double statusSeconds = 60;
  CLI::App* run =
      app.add_subcommand("run", "Run the flow in the foreground until SIGINT or SIGTERM");
  addCommon(*run, common);
  run->add_option("-n,--instances", instances, "Instance threads that share the node contexts")
      ->check(CLI::Range(1, 64))
      ->default_val(1);
  run->add_option("--pid-file", pidFile,
                  "Write the host's process id to FILE once deployed (removed at the stop)");
  // The lower bound, 0.001 s, is 1 ms after the rounding to whole milliseconds further down, so an
  // accepted interval never turns into 0.
  run->add_option("--status-interval", statusSeconds,
                  "Seconds between status lines in the log (default 60)")
      ->check(CLI::Range(0.001, 86400.0));
  run->add_flag_callback(
      "--no-status", [&] { statusSeconds = 0; }, "Write no status lines");
  std::string metrics;
  run->add_option("--metrics", metrics,
                  "Serve metrics in the Prometheus text format at http://ADDR:PORT/metrics, "
                  "and health at /healthz (alive) and /ready (200, or 503 with the reason) "
                  "([ADDR:]PORT; the address defaults to 127.0.0.1; port 0: any free one)");
  run->footer(kRunFooter);
  CLI::App* check =
      app.add_subcommand("check", "Check that the flow can be deployed, taking no message");
  addCommon(*check, common);
  check->footer(kCheckFooter);
  CLI::App* help = app.add_subcommand("help", "Show this help, or what a subcommand does");
  std::string helpTopic;
  // Not checked by the parser, so that an unknown topic gets the message below, which names the
  // valid ones.
  help->add_option("SUBCOMMAND", helpTopic, "run or check");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // Help and version end here too, with status 0.
    if (e.get_exit_code() == 0) return app.exit(e);
    if (auto word = unknownSubcommand(app, argc, argv)) {
      std::cerr << "tamrisk-broker: unknown subcommand '" << *word
                << "' (expected run, check or help; see tamrisk-broker --help)\n";
    } else {
      // Prints the parser's message. The exit code it returns is dropped, so that every wrong
      // command line ends with 64.
      app.exit(e);
    }
    return kExitUsage;
  }
  if (help->parsed()) {
    // The help of the program itself, not of the help subcommand that was parsed.
    app.clear();
    // clear() resets the parse results but not the variables they were copied into, so helpTopic
    // still holds its value.
    if (helpTopic.empty()) {
      std::cout << app.help();
      return 0;
    }
    for (CLI::App* sub : {run, check}) {
      if (sub->get_name() == helpTopic) {
        // The program's name goes in front of the subcommand's in the usage line, which then reads
        // "tamrisk-broker run" instead of "run".
        std::cout << sub->help(app.get_name());
        return 0;
      }
    }
    std::cerr << "tamrisk-broker: no subcommand '" << helpTopic
              << "' (expected run or check; see tamrisk-broker --help)\n";
    return kExitUsage;
  }

  // Every message allocates and frees the same few blocks on each instance thread; without a
  // higher trim threshold the allocator hands the thread arena's top back to the kernel after
  // each message (an madvise and a TLB flush on every CPU), which costs more than the flow.
  mallopt(M_TRIM_THRESHOLD, 64 * 1024 * 1024);

  namespace host = tamrisk::host;
  // Comes before the deployment, so that the warning deploy() may log already goes where the
  // options say.
  if (!setUpLog(common)) return kExitUsage;
  std::unique_ptr<host::FlowHost> flowHost = deploy(common.flowFile, !check->parsed());
  if (!flowHost) return kExitUndeployable;
  const auto& flow = flowHost->definition();
  // Relies on the input node of a deployed flow having a queueName; there is no fallback here.
  const std::string inputQueue = flow.nodes[flow.inputNode].attribute("queueName").value();
  // check ends before the metrics server, the pid file and the instance pool exist, so no instance
  // thread can take a message.
  if (check->parsed()) {
    std::cout << "tamrisk-broker: flow " << flow.flow << " can be deployed: " << flow.nodes.size()
              << " node(s), " << flow.connections.size() << " connection(s), reading " << inputQueue
              << " on " << flow.queueManager << std::endl;
    return 0;
  }

  std::optional<host::ListenAddress> metricsAddress;
  if (!metrics.empty()) {
    try {
      // Parsed before anything is started, so a malformed address is a usage error (64). One that
      // is well formed but cannot be bound fails further down and gives 2.
      metricsAddress = host::parseListenAddress(metrics);
    } catch (const std::exception& e) {
      std::cerr << "tamrisk-broker: --metrics: " << e.what() << "\n";
      return kExitUsage;
    }
  }
  // The endpoints read what the probe last saw, never the queue manager itself.
  host::InputDepth inputDepth(flow.queueManager, inputQueue);
  const host::MetricsSubject subject{flow.flow, flow.nodes[flow.inputNode].label, inputQueue};
  // Written by the main thread and read by the metrics pages on the server's threads, hence
  // atomic. It is true from the moment all instances are ready until the stop begins.
  std::atomic<bool> running{false};
  // Declared before metricsServer, so that the server is destroyed first: its pages read the probe
  // and must not outlive it.
  std::optional<host::FlowProbe> probe;
  std::optional<host::MetricsServer> metricsServer;
  if (metricsAddress) {
    // Carries its own readiness subject but refers to running and probe, which live in main's
    // outer scope and so outlast the server.
    auto readiness = [&, readinessSubject = host::readinessSubject(flow)] {
      return host::judgeReadiness(readinessSubject, running.load(), probe->snapshot());
    };
    host::MetricsPages pages;
    // readiness is captured by copy because the variable ends with this block, while the page is
    // called for as long as the server runs. A plain [&] would leave it with a dangling reference.
    // What it takes by reference belongs to main itself.
    pages.metrics = [&, readiness] {
      return host::metricsText(subject, flowHost->stats(), probe->snapshot(), readiness());
    };
    pages.readiness = readiness;
    try {
      // Has to come before the server, since both pages set above dereference the probe and a
      // request may arrive as soon as the port is open.
      probe.emplace([&] { return inputDepth.read(); },
                    [&] { return host::flowProgress(flowHost->stats()); });
      // Serving starts before the instances do, so a flow still waiting for its queue manager can
      // already be asked for its state; running is false meanwhile.
      metricsServer.emplace(*metricsAddress, std::move(pages));
    } catch (const std::exception& e) {
      std::cerr << "tamrisk-broker: --metrics: " << e.what() << "\n";
      return kExitUndeployable;
    }
  }

  std::optional<host::PidFile> pid;
  if (!pidFile.empty()) {
    try {
      // Written once the deployment and the metrics port have succeeded, so neither failure leaves
      // a pid file behind. Being declared before the pool, the object is destroyed after the
      // instance threads have been joined.
      pid.emplace(pidFile);
    } catch (const std::exception& e) {
      std::cerr << "tamrisk-broker: --pid-file: " << e.what() << "\n";
      return kExitUsage;
    }
  }

  // The threads start in this constructor. Everything the body uses is declared above, so it is
  // destroyed after the pool, whose destructor joins the threads if an exception leaves main
  // early.
  host::InstancePool pool(instances, [&](int instance, const std::atomic<bool>& stopping) {
    flowHost->runInstance(instance, stopping);
  });
  std::optional<host::StatusLine> status;
  host::ServiceNotifier serviceManager;
  // Waits for all instances, but gives up once one has failed or a stop signal is pending;
  // otherwise a SIGTERM would go unanswered while the queue manager is unavailable. The signal is
  // looked at, not taken, so waitForStopSignal() below still receives it and returns its number.
  // After giving up, control skips this block and goes through the normal stop.
  if (flowHost->waitUntilReady(instances,
                               [&] { return pool.failed() || host::stopSignalPending(); })) {
    running = true;
    host::hostLog(CCI_LOG_INFORMATION, "main", 1,
                  "Flow " + flow.flow + " started on " + std::to_string(instances) + " instance(s)",
                  {flow.flow, std::to_string(instances)});
    // Converted to whole milliseconds: 0.25 gives 250, the default 60 gives 60000.
    if (statusSeconds > 0)
      status.emplace(flow.flow, flowHost->stats(),
                     std::chrono::milliseconds(std::llround(statusSeconds * 1000)));
    // Scripts wait for this line before they send messages or signals.
    std::cout << "tamrisk-broker: flow " << flow.flow << " running on " << instances
              << " instance(s), reading " << inputQueue << " on " << flow.queueManager << std::endl;
    // An IPv6 address needs brackets in a URL, so host ::1 is printed as [::1]. The port comes
    // from the server and not from the option, where port 0 stands for any free one.
    if (metricsServer)
      std::cout << "tamrisk-broker: metrics at http://"
                << (metricsAddress->host.find(':') != std::string::npos
                        ? "[" + metricsAddress->host + "]"
                        : metricsAddress->host)
                << ":" << metricsServer->port() << "/metrics" << std::endl;
    // The callback reports the flow as healthy until an instance has failed. It refers to the
    // pool, which is declared before serviceManager and therefore outlives it.
    serviceManager.ready("Flow " + flow.flow + " running on " + std::to_string(instances) +
                             " instance(s), reading " + inputQueue,
                         [&] { return !pool.failed(); });
  }
  // Log rotation renames the file and sends SIGHUP: the entries go on in a new file of the name.
  int signal = host::waitForStopSignal(pool, [&] {
    // Runs on the main thread between two waits, so it may take locks and open files as ordinary
    // code does.
    if (!common.logFile.empty()) {
      host::reopenLogFile(common.logFile);
    } else {
      host::hostLog(CCI_LOG_INFORMATION, "main", 15,
                    "SIGHUP: the log goes to standard error, no file to reopen");
    }
  });
  // Cleared before the instances are asked to stop, so that readiness is no longer judged as for a
  // running flow while they finish their last messages.
  running = false;
  serviceManager.stopping("Flow " + flow.flow + " stopping");
  // Sets the flag and nothing more; join() then waits until each body has returned. If the pool
  // has already ended by itself or through a failure, the flag does no harm and join() returns at
  // once with the kept text.
  pool.requestStop();
  std::optional<std::string> failure = pool.join();
  // Ended ahead of the entry below, so that the stop entry comes after the last status line.
  status.reset();
  // The same entry number serves both outcomes; the failure changes the level and adds its text,
  // as in "Flow F stopped after 12 message(s): instance 1: queue manager gone".
  host::hostLog(failure ? CCI_LOG_ERROR : CCI_LOG_INFORMATION, "main", 2,
                "Flow " + flow.flow + " stopped after " + std::to_string(flowHost->committed()) +
                    " message(s)" + (failure ? ": " + *failure : ""),
                {flow.flow, std::to_string(flowHost->committed())});
  // A failure outweighs a signal: when an instance throws while finishing after SIGTERM, the exit
  // status is still 1.
  if (failure) {
    std::cerr << "tamrisk-broker: flow " << flow.flow << " failed: " << *failure << "\n";
    return kExitFailure;
  }
  // signal is 0 when every instance returned without a stop signal, and the "on ..." part is then
  // left out. Otherwise it is SIGINT or SIGTERM, the two numbers waitForStopSignal() can return,
  // so one comparison tells them apart.
  std::cout << "tamrisk-broker: flow " << flow.flow << " stopped"
            << (signal ? std::string(" on ") + (signal == SIGINT ? "SIGINT" : "SIGTERM") : "")
            << " after " << flowHost->committed() << " message(s)" << std::endl;
  return 0;
}
