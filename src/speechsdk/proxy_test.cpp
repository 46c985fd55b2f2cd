#include "proxy.h"

#include <gtest/gtest.h>

#include <map>

namespace speechsdk::internal {
namespace {

struct ProxyCase {
  std::map<std::string, std::string> env;
  const char* scheme;
  const char* host;
  int port;
  const char* want;
};

TEST(ProxyFor, VariablesInOrderAndExceptions) {
  const ProxyCase cases[] = {
      {{}, "https", "tsn.example.com", 443, ""},
      {{{"HTTPS_PROXY", "http://up:1"}, {"https_proxy", "http://low:1"}},
       "https",
       "a.com",
       443,
       "http://up:1"},
      {{{"HTTPS_PROXY", ""}, {"https_proxy", "http://low:1"}},
       "https",
       "a.com",
       443,
       "http://low:1"},
      {{{"HTTP_PROXY", "http://p:1"}}, "https", "a.com", 443, ""},  // https never uses HTTP_PROXY
      {{{"HTTP_PROXY", "http://p:1"}}, "http", "a.com", 80, "http://p:1"},
      {{{"http_proxy", "p:3128"}}, "http", "a.com", 80, "http://p:3128"},
      {{{"HTTPS_PROXY", "socks5://s:1"}}, "https", "a.com", 443, "socks5://s:1"},
      // Exceptions.
      {{{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", "*"}}, "https", "a.com", 443, ""},
      {{{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", "x.org, a.com"}}, "https", "a.com", 443, ""},
      {{{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", "a.com"}}, "https", "tsn.a.com", 443, ""},
      {{{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", ".a.com"}}, "https", "a.com", 443, "http://p:1"},
      {{{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", ".a.com"}}, "https", "b.a.com", 443, ""},
      {{{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", "*.a.com"}}, "https", "b.a.com", 443, ""},
      {{{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", "ba.com"}}, "https", "a.com", 443, "http://p:1"},
      {{{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", "A.COM"}}, "https", "a.com", 443, ""},
      {{{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", "a.com:8443"}}, "https", "a.com", 443, "http://p:1"},
      {{{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", "a.com:443"}}, "https", "a.com", 443, ""},
      {{{"HTTPS_PROXY", "p:1"}, {"no_proxy", "10.0.0.0/8"}}, "https", "10.1.2.3", 443, ""},
      {{{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", "10.0.0.0/8"}},
       "https",
       "11.1.2.3",
       443,
       "http://p:1"},
      {{{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", "10.1.2.3"}}, "https", "10.1.2.3", 443, ""},
      {{{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", "fd00::/8"}}, "https", "[fd00::1]", 443, ""},
      {{{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", "[fd00::1]:443"}}, "https", "fd00::1", 443, ""},
      // Loopback is always reached directly.
      {{{"HTTPS_PROXY", "p:1"}}, "https", "localhost", 443, ""},
      {{{"HTTPS_PROXY", "p:1"}}, "https", "127.0.0.5", 443, ""},
      {{{"HTTPS_PROXY", "p:1"}}, "https", "[::1]", 443, ""},
  };
  for (const auto& c : cases) {
    const EnvLookup env = [&c](const char* name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    EXPECT_EQ(ProxyFor(c.scheme, c.host, c.port, env), c.want) << c.scheme << "://" << c.host;
  }
}

}  // namespace
}  // namespace speechsdk::internal
