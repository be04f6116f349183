// One UuidCreateNode evaluated by eight threads at once while another thread keeps replacing its
// CopyValueTo path and separator setting: every message leaves with its own, well-formed UUID.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "testing/harness/harness.h"

namespace tb = tamrisk::broker;
using tb::harness::Harness;

namespace {

// Every message must leave through "out" with a complete UUID, whichever path and separator
// setting it meets. The node is the state under contention.
TEST(UuidNodeThreads, EightThreadsGetDistinctUuidsWhileThePathChanges) {
  constexpr int kThreads = 8;
  constexpr int kMessagesPerThread = 150;
  tb::loadPlugin(TAMRISK_PLUGIN_PATH);
  Harness harness;
  tb::Node& node =
      harness.node("UuidCreateNode", "UUID1", {{"CopyValueTo", "Root.XML.message.uuid"}});

  // Guards uuids and failures while the workers run. The checks at the end read them without it,
  // since all threads have been joined by then.
  std::mutex received;
  std::vector<std::string> uuids;
  int failures = 0;
  auto collect = [&](const char* terminal) {
    // The terminal name is captured by copy because collect's parameter is gone when the handler
    // runs. The tree is read before the lock is taken, so only the bookkeeping is serialised.
    return [&, terminal](const tb::Invocation& call) {
      int rc = 0;
      tb::TreeNode tree = tb::snapshot(cniRootElement(&rc, call.message));
      std::lock_guard lock(received);
      if (std::string(terminal) == "failure") {
        ++failures;
        return;
      }
      // The request's empty uuid tag gets a value child; a created id element holds the text
      // itself. Exactly one of them carries the UUID.
      std::string text;
      if (const tb::TreeNode* tag = tree.find("XML.message.uuid"); !tag->children.empty()) {
        text = tag->children.front().value.text;
      }
      // Appending makes a double store visible: two UUIDs give at least 64 characters, and none
      // gives an empty text. Both fail the pattern below.
      if (const tb::TreeNode* id = tree.find("XML.message.id"); id != nullptr) {
        text += id->value.text;
      }
      uuids.push_back(text);
    };
  };
  tb::Flow& flow = harness.flow();
  flow.connect(node, "out", flow.addBuiltinNode("OUT", {"in"}, {}, collect("out")));
  flow.connect(node, "failure", flow.addBuiltinNode("FAIL", {"in"}, {}, collect("failure")));

  std::atomic<bool> done{false};
  std::thread changer([&] {
    // The two remainders repeat every six rounds and pair both paths with both settings. The
    // attributes change in separate calls, so a message may meet a new path with the old setting.
    for (int i = 0; !done.load(); ++i) {
      node.setAttribute("CopyValueTo", i % 2 ? "Root.XML.message.id" : "Root.XML.message.uuid");
      node.setAttribute("IncludeSeparators", i % 3 ? "true" : "false");
    }
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&] {
      tb::Message request = Harness::xml("<message><uuid></uuid></message>");
      for (int i = 0; i < kMessagesPerThread; ++i) node.evaluate(request);
    });
  }
  for (std::thread& worker : workers) worker.join();
  // Set only after the workers have finished, so the settings keep changing throughout the
  // evaluations.
  done = true;
  changer.join();

  EXPECT_EQ(failures, 0);
  ASSERT_EQ(uuids.size(), static_cast<size_t>(kThreads * kMessagesPerThread));
  const std::regex form("[0-9a-f]{8}-?[0-9a-f]{4}-?1[0-9a-f]{3}-?[89ab][0-9a-f]{3}-?[0-9a-f]{12}");
  std::set<std::string> distinct;
  for (const std::string& text : uuids) {
    EXPECT_TRUE(std::regex_match(text, form)) << text;
    // The pattern makes each hyphen optional and would accept a text with only some of them; the
    // length admits none or all four.
    EXPECT_TRUE(text.size() == 32 || text.size() == 36) << text;
    // Hyphens are dropped so that one UUID written in both forms would count as a duplicate.
    std::string plain;
    for (char c : text) {
      if (c != '-') plain += c;
    }
    distinct.insert(plain);
  }
  EXPECT_EQ(distinct.size(), uuids.size());
}

}  // namespace
