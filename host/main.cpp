// tamrisk-broker: runs a message flow described by a flow file until SIGINT or SIGTERM.
#include <malloc.h>

#include <CLI/CLI.hpp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>

#include "host/flow_file.h"
#include "host/flow_host.h"
#include "host/instances.h"
#include "host/plugin_search_path.h"
#include "runtime/runtime.h"
#include "tamrisk_version.h"

namespace {

constexpr int kExitFailure = 1;  // the flow stopped because something failed while it ran
constexpr int kExitUsage = 2;    // bad arguments, flow file, plug-in, node attribute or queue

constexpr const char* kDescription =
    "Runs message flows: loads the plug-in libraries a flow file names, creates and wires its "
    "nodes, and processes the input node's queue on one or more instance threads, one unit of "
    "work per message, until SIGINT or SIGTERM.";

constexpr const char* kRunFooter = R"(
The flow file is JSON: broker, executionGroup, flow and queueManager (the names the nodes
see), plugins (libraries to load), nodes (label, class, attributes) and connections
({"from": "NODE.terminal", "to": "NODE.in"}); see examples/uuid-flow.json.
Built-in nodes:
  QueueInputNode   queueName, messageDomain (XML or BLOB, default BLOB), waitInterval
                   (ms, default 500), commitCount (messages per unit of work, default
                   1), commitInterval (ms a unit waits to fill, default 0); terminals
                   out and failure. Exactly one per flow.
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
when no more wait); backed out on any broker exception, the failing message then
retried in a unit of its own; moved to the input queue's backout queue (else the
dead-letter queue) once backed out as many times as the queue's backout threshold
(3 when it sets none).
Exit status: 0 after a clean stop, 1 when the flow failed while running, 2 for bad
arguments or a flow that cannot be deployed.)";

}  // namespace

int main(int argc, char** argv) {
  // Before any thread exists, so that every thread inherits the mask and only the main thread
  // takes SIGINT and SIGTERM.
  tamrisk::host::blockStopSignals();

  CLI::App app(kDescription, "tamrisk-broker");
  app.set_version_flag("--version", "tamrisk-broker " TAMRISK_VERSION);
  app.require_subcommand(1);
  std::string flowFile;
  int instances = 1;
  std::string logFile;
  CLI::App* run =
      app.add_subcommand("run", "Run the flow in the foreground until SIGINT or SIGTERM");
  run->add_option("FLOW", flowFile, "Flow file (JSON)")->required();
  run->add_option("-n,--instances", instances, "Instance threads that share the node contexts")
      ->check(CLI::Range(1, 64))
      ->default_val(1);
  run->add_option("--log", logFile, "Append log entries to FILE instead of standard error");
  run->footer(kRunFooter);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    int code = app.exit(e);
    return code == 0 ? 0 : kExitUsage;
  }

  // Every message allocates and frees the same few blocks on each instance thread; without a
  // higher trim threshold the allocator hands the thread arena's top back to the kernel after
  // each message (an madvise and a TLB flush on every CPU), which costs more than the flow.
  mallopt(M_TRIM_THRESHOLD, 64 * 1024 * 1024);

  namespace broker = tamrisk::broker;
  namespace host = tamrisk::host;
  // A long-running host keeps no copy of its log in memory.
  broker::setLogKeepLimit(0);
  if (!logFile.empty()) {
    try {
      broker::setLogFile(logFile);
    } catch (const std::exception& e) {
      std::cerr << "tamrisk-broker: --log " << logFile << ": " << e.what() << "\n";
      return kExitUsage;
    }
  }

  std::optional<host::FlowHost> flowHost;
  try {
    flowHost.emplace(host::loadFlowFile(flowFile),
                     host::pluginSearchPath(std::getenv("TAMRISK_PLUGIN_PATH")));
    flowHost->checkQueues();
  } catch (const std::exception& e) {
    std::cerr << "tamrisk-broker: " << e.what() << "\n";
    return kExitUsage;
  }

  host::InstancePool pool(instances, [&](int instance, const std::atomic<bool>& stopping) {
    flowHost->runInstance(instance, stopping);
  });
  const auto& flow = flowHost->definition();
  if (flowHost->waitUntilReady(instances, [&] { return pool.failed(); })) {
    host::hostLog(CCI_LOG_INFORMATION, "main", 1,
                  "Flow " + flow.flow + " started on " + std::to_string(instances) + " instance(s)",
                  {flow.flow, std::to_string(instances)});
    // Scripts wait for this line before they send messages or signals.
    std::cout << "tamrisk-broker: flow " << flow.flow << " running on " << instances
              << " instance(s), reading "
              << flow.nodes[flow.inputNode].attribute("queueName").value() << " on "
              << flow.queueManager << std::endl;
  }
  int signal = host::waitForStopSignal(pool);
  pool.requestStop();
  std::optional<std::string> failure = pool.join();
  host::hostLog(failure ? CCI_LOG_ERROR : CCI_LOG_INFORMATION, "main", 2,
                "Flow " + flow.flow + " stopped after " + std::to_string(flowHost->committed()) +
                    " message(s)" + (failure ? ": " + *failure : ""),
                {flow.flow, std::to_string(flowHost->committed())});
  if (failure) {
    std::cerr << "tamrisk-broker: flow " << flow.flow << " failed: " << *failure << "\n";
    return kExitFailure;
  }
  std::cout << "tamrisk-broker: flow " << flow.flow << " stopped"
            << (signal ? std::string(" on ") + (signal == SIGINT ? "SIGINT" : "SIGTERM") : "")
            << " after " << flowHost->committed() << " message(s)" << std::endl;
  return 0;
}
