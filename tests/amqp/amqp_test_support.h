// The private RabbitMQ node that the test fixture started (scripts/amqp-node.sh), a virtual host
// of its own per test, and a queue manager bound to it in the test's own data directory.
#ifndef TAMRISK_TESTS_AMQP_AMQP_TEST_SUPPORT_H
#define TAMRISK_TESTS_AMQP_AMQP_TEST_SUPPORT_H

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "queue/amqp/amqp_admin.h"
#include "queue/embedded/store.h"
#include "tests/queue/child_process.h"

namespace tamrisk::queue::testing {

struct TestBroker {
  std::string dir;
  std::map<std::string, std::string> env;  // the node's DIR/env
  std::string password;

  explicit TestBroker(std::string nodeDir) : dir(std::move(nodeDir)) {
    std::ifstream in(dir + "/env");
    std::string line;
    while (std::getline(in, line)) {
      auto eq = line.find('=');
      if (eq != std::string::npos) env[line.substr(0, eq)] = line.substr(eq + 1);
    }
    std::getline(std::ifstream(dir + "/password"), password);
  }
  bool up() const { return env.count("AMQP_PORT_1") != 0 && !password.empty(); }
  const std::string& user() const { return env.at("AMQP_USER"); }
  std::string port(int node = 1) const { return env.at("AMQP_PORT_" + std::to_string(node)); }
  std::string url(const std::string& vhost, bool withPassword = true, int node = 1) const {
    return "amqp://" + user() + (withPassword ? ":" + password : "") + "@127.0.0.1:" + port(node) +
           "/" + vhost;
  }
  // A fresh virtual host; every test has its own, so tests never see each other's queues.
  std::string newVhost(const std::string& scratch) const {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string vhost = std::string(info->test_suite_name()) + "." + info->name() + "." +
                        std::to_string(::getpid());
    for (char& c : vhost)
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.') c = '-';
    Finished f = run({"/bin/bash", TAMRISK_AMQP_NODE_SCRIPT, "add-vhost", dir, vhost}, scratch);
    EXPECT_EQ(f.status, 0) << f.err;
    return vhost;
  }
  // `node kill|restart|ctl N ...` through the node script.
  Finished node(std::vector<std::string> args, const std::string& scratch) const {
    args.insert(args.begin(), {"/bin/bash", TAMRISK_AMQP_NODE_SCRIPT, args.front(), dir});
    args.erase(args.begin() + 4);
    return run(args, scratch);
  }
};

inline const TestBroker& testBroker() {
  static const TestBroker broker(TAMRISK_AMQP_NODE_DIR);
  return broker;
}

// Binds `qmgr` to the node (in the current TAMRISK_DATA_DIR) and defines the queues there.
inline void createBoundManager(const std::string& qmgr, const std::string& url,
                               std::initializer_list<QueueInfo> queues) {
  Status created = createAmqpManager(qmgr, {url});
  ASSERT_TRUE(created.ok()) << created.text();
  for (QueueInfo q : queues) {
    if (q.maxDepth == 0) q.maxDepth = kDefaultMaxDepth;
    if (q.maxLength == 0) q.maxLength = kDefaultMaxLength;
    Status defined = defineAmqpQueue(qmgr, q);
    ASSERT_TRUE(defined.ok()) << q.name << ": " << defined.text();
  }
}

}  // namespace tamrisk::queue::testing

#endif
