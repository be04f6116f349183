// Broker addresses: what a binding keeps, and that no message ever repeats a password.
#include "queue/amqp/amqp_binding.h"

#include <gtest/gtest.h>

namespace tamrisk::queue {
namespace {

// Table-driven checks of parseAmqpUrl and endpointText. The first test parses good addresses into
// an endpoint and a separate password, compares the parts, then parses the printed form again and
// expects the same text. The second passes addresses that must fail and searches the error text
// for the password.
TEST(AmqpUrl, PartsAreReadAndShownWithoutThePassword) {
  struct Case {
    std::string url, host, vhost, user, password, shown;
    int port;
  };
  const Case cases[] = {
      {"amqp://127.0.0.1", "127.0.0.1", "/", "", "", "amqp://127.0.0.1:5672/%2F", 5672},
      {"amqp://u:p%40ss@h:5673/tam", "h", "tam", "u", "p@ss", "amqp://u@h:5673/tam", 5673},
      {"amqp://u@h/%2F", "h", "/", "u", "", "amqp://u@h:5672/%2F", 5672},
      {"amqp://[::1]:5000/v", "::1", "v", "", "", "amqp://[::1]:5000/v", 5000},
      {"amqps://u:pw@h/v", "h", "v", "u", "pw", "amqps://u@h:5671/v", 5671},
      {"amqps://h:5000?cacertfile=/etc/a%20b/ca.pem", "h", "/", "", "",
       "amqps://h:5000/%2F?cacertfile=/etc/a%20b/ca.pem", 5000},
  };
  for (const Case& c : cases) {
    AmqpEndpoint e;
    std::string password;
    ASSERT_TRUE(parseAmqpUrl(c.url, e, password).ok()) << c.url;
    EXPECT_EQ(e.host, c.host) << c.url;
    EXPECT_EQ(e.port, c.port) << c.url;
    EXPECT_EQ(e.vhost, c.vhost) << c.url;
    EXPECT_EQ(e.user, c.user) << c.url;
    EXPECT_EQ(password, c.password) << c.url;
    // The shown form spells out what the address left to defaults: port 5672 for amqp or 5671 for
    // amqps, and the virtual host / written as %2F.
    EXPECT_EQ(endpointText(e), c.shown) << c.url;
    EXPECT_EQ(e.tls, c.url.starts_with("amqps:")) << c.url;
    // What a binding keeps reads back the same.
    AmqpEndpoint again;
    std::string none;
    ASSERT_TRUE(parseAmqpUrl(endpointText(e), again, none).ok()) << c.url;
    EXPECT_EQ(endpointText(again), c.shown) << c.url;
    EXPECT_EQ(again.caFile, e.caFile) << c.url;
  }
}

TEST(AmqpUrl, BadAddressesAreRefusedWithoutRepeatingThePassword) {
  // All but the first address carry secret1, so the search below has something to find. They cover
  // a CA file without TLS, an unaccepted option, an empty option value, no host, ports 0 and
  // 99999, a second slash in the path, a broken percent escape and a password without a user.
  const char* bad[] = {"http://h",
                       "amqp://u:secret1@h/v?cacertfile=/ca.pem",
                       "amqps://u:secret1@h/v?verify=none",
                       "amqps://u:secret1@h/v?cacertfile=",
                       "amqp://u:secret1@",
                       "amqp://u:secret1@h:0",
                       "amqp://u:secret1@h:99999",
                       "amqp://u:secret1@h/a/b",
                       "amqp://u:secret1@h/%zz",
                       "amqp://:secret1@h"};
  for (const char* url : bad) {
    AmqpEndpoint e;
    std::string password;
    std::string error = parseAmqpUrl(url, e, password).text();
    EXPECT_NE(error, "") << url;
    EXPECT_EQ(error.find("secret1"), std::string::npos) << error;
  }
}

}  // namespace
}  // namespace tamrisk::queue
