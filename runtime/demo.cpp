// tamrisk-runtime-demo: loads the echo plug-in, sends one XML message through its node and prints
// what came out, so the runtime can be seen working before a flow host exists.
#include <cstdio>
#include <cstring>
#include <string>

#include "runtime/runtime.h"

namespace tb = tamrisk::broker;

namespace {

// The caller picks the stream: help that was asked for goes to stdout, a wrong call to stderr.
void usage(std::FILE* to) {
  std::fprintf(to,
               "usage: tamrisk-runtime-demo [PLUGIN] [XML]\n"
               "Loads PLUGIN (default: the echo test plug-in built beside this program), deploys\n"
               "its EchoNode and sends the XML text (default: <message><uuid></uuid></message>)\n"
               "through it, printing the message that reached its 'out' terminal.\n");
}

// Replaces the program's own name with `file`: "bin/demo" gives "bin/" and the file, and a name
// without a slash looks in the current directory.
std::string besideProgram(const char* argv0, const char* file) {
  std::string path = argv0;
  size_t slash = path.rfind('/');
  return (slash == std::string::npos ? std::string(".") : path.substr(0, slash)) + "/" + file;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    usage(stdout);
    return 0;
  }
  // argc counts the program's name too, so 3 means both optional arguments were given.
  if (argc > 3) {
    usage(stderr);
    return 2;
  }
  std::string plugin =
      argc > 1 ? argv[1] : besideProgram(argv[0], "../testing/plugins/libtamrisk_echo_plugin.so");
  std::string xml = argc > 2 ? argv[2] : "<message><uuid></uuid></message>";
  try {
    // Comes before addNode, which asks for the plug-in's EchoNode by name.
    auto classes = tb::loadPlugin(plugin);
    std::printf("loaded %s: %zu node class(es)\n", plugin.c_str(), classes.size());
    tb::Identity identity;
    identity.broker = "DEMO_BROKER";
    identity.flow = "demo_flow";
    tb::Flow flow(identity);
    tb::Node& echo = flow.addNode("EchoNode", "ECHO1");
    tb::Node& out = flow.addBuiltinNode("OUT", {"in"}, {}, [](const tb::Invocation& call) {
      std::printf("out: %s\n", tb::bodyXml(call.message).c_str());
    });
    // Takes what the echo node sends to its 'failure' terminal, so that outcome is printed as
    // well. It does not change the exit status.
    tb::Node& failure = flow.addBuiltinNode("FAIL", {"in"}, {}, [](const tb::Invocation&) {
      std::printf("failure: the message has no XML body\n");
    });
    flow.connect(echo, "out", out);
    flow.connect(echo, "failure", failure);
    tb::Message message = tb::Message::parse("XML", xml);
    // Printed before the node runs, so input and output can be compared.
    std::printf("in:  %s\n", tb::bodyXml(message.handle()).c_str());
    // The handlers above print from within the flow; an exception ends up in the catch blocks
    // below.
    echo.evaluate(message);
    return 0;
  } catch (const tb::BrokerException& e) {
    std::fprintf(stderr, "tamrisk-runtime-demo: broker exception %d: %s\n", e.data().messageNumber,
                 e.what());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tamrisk-runtime-demo: %s\n", e.what());
  }
  // Both catch blocks fall through to here: 1 means a failed run, 2 a wrong command line.
  return 1;
}
