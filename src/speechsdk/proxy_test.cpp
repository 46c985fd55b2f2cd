#include "proxy.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <set>
#include <sstream>

#include "speechsdk/client.h"
#include "speechsdk/voice/client.h"
#include "support/connect_proxy.h"
#include "test_fixture.h"
#include "util/ascii.h"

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

using speakd::testing::ConnectProxy;
using namespace speechsdk::testing;  // the fake cloud and the protocol's names

// The cloud's host: only the proxy resolves it, so every exchange has to go through the tunnel.
constexpr std::string_view kCloudHost = "cloud.test";

// One exchange of the library against the configured endpoints: its error text, or "(no error)".
struct Exchange {
  const char* name;
  std::string_view path;
  std::function<std::string()> run;
};

// A voice client that holds a token already, so that its call is the only exchange.
voice::VoiceClient VoiceWithToken() {
  auto voice = voice::NewVoiceClient("id", "secret");
  voice.client()->AccessToken = "held-token";
  return voice;
}

const Exchange kExchanges[] = {
    {"token", kTokenPath, [] { return ErrorText(NewClient("id", "secret")->Auth()); }},
    {"synthesis", kSynthesisPath, [] { return ErrorText(VoiceWithToken().TextToSpeech("text")); }},
    {"recognition", kRecognitionPath,
     [] {
       std::istringstream audio("hello");
       return ErrorText(VoiceWithToken().SpeechToText(audio));
     }},
};

// Every endpoint is https://cloud.test:PORT on the fake cloud, reached through HTTPS_PROXY. The
// usual loopback exceptions are listed too: they must not hide the proxy.
class ThroughProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"HTTP_PROXY", "http_proxy", "https_proxy", "no_proxy"}) {
      unsetenv(name);
    }
    setenv("NO_PROXY", "localhost,127.0.0.1,::1", 1);
  }
  void TearDown() override {
    unsetenv("HTTPS_PROXY");
    unsetenv("NO_PROXY");
    (void)Configure(Settings{});
  }

  // Points every endpoint at cloud under the host name only the proxy knows, and the process at
  // the proxy.
  static std::string Use(const FakeCloud& cloud, const ConnectProxy& proxy) {
    const std::string base =
        "https://" + std::string(kCloudHost) + ":" + std::to_string(cloud.Port());
    Settings s;
    s.TokenBaseURL = s.TTSBaseURL = s.ASRBaseURL = base;
    s.CAFile = cloud.CAFile();
    EXPECT_TRUE(Configure(s).has_value());
    setenv("HTTPS_PROXY", proxy.URL().c_str(), 1);
    return base;
  }

  FakeCloud cloud{FakeCloud::Options{.certificate_names = "DNS:" + std::string(kCloudHost)}};
};

// What a CONNECT and a request inside the tunnel may carry.
void ExpectOnlyAllowedHeaders(const FakeRequest& r, const std::set<std::string>& allowed) {
  for (const auto& [name, value] : r.headers) {
    EXPECT_TRUE(allowed.contains(speakd::util::ToLower(name)))
        << r.method << " " << r.target << ": unexpected header " << name << ": " << value;
  }
}

TEST_F(ThroughProxyTest, AWorkingTunnelCarriesEveryExchange) {
  auto proxy = ConnectProxy::Start({});
  ASSERT_TRUE(proxy.has_value()) << proxy.error();
  Use(cloud, *proxy);
  for (const Exchange& e : kExchanges) EXPECT_EQ(e.run(), "(no error)") << e.name;

  for (const Exchange& e : kExchanges) {
    const auto reached = cloud.RequestsTo(e.path);
    ASSERT_EQ(reached.size(), 1u) << e.name;
    ExpectOnlyAllowedHeaders(
        reached[0], {"host", "content-type", "content-length", "user-agent", "accept-encoding"});
  }
  const auto connects = proxy->Requests();
  ASSERT_FALSE(connects.empty());
  for (const FakeRequest& r : connects) {
    EXPECT_EQ(r.method, "CONNECT");
    EXPECT_EQ(r.target, std::string(kCloudHost) + ":" + std::to_string(cloud.Port()));
    ExpectOnlyAllowedHeaders(r, {"host", "user-agent"});
  }
}

// A proxy that refuses, a tunnel that closes at once, and a tunnel to a server whose certificate
// names another host: each is a transport failure of the exchange, named by its full address.
TEST_F(ThroughProxyTest, FailuresToReachTheEndpointAreTransportErrors) {
  FakeCloud elsewhere(FakeCloud::Options{.certificate_names = "DNS:elsewhere.test"});
  struct Case {
    const char* name;
    ConnectProxy::Options proxy;
    const FakeCloud* server;
    std::string_view cause;  // a piece of the cause after the address
  };
  const Case cases[] = {
      {"403", {.mode = ConnectProxy::Mode::kRefuse, .refusal_status = 403}, &cloud, "403"},
      {"407", {.mode = ConnectProxy::Mode::kRefuse, .refusal_status = 407}, &cloud, "407"},
      {"502",
       {.mode = ConnectProxy::Mode::kTunnel, .loopback_names = {"other.test"}},
       &cloud,
       "502"},
      {"closed", {.mode = ConnectProxy::Mode::kCloseAfterAccept}, &cloud, ""},
      {"certificate", {}, &elsewhere, "subject name"},
  };
  for (const Case& c : cases) {
    auto proxy = ConnectProxy::Start(c.proxy);
    ASSERT_TRUE(proxy.has_value()) << proxy.error();
    const std::string base = Use(*c.server, *proxy);
    for (const Exchange& e : kExchanges) {
      SCOPED_TRACE(std::string(c.name) + ", " + e.name);
      const std::string text = e.run();
      const std::string prefix = "Post \"" + base + std::string(e.path) + "\": ";
      EXPECT_TRUE(text.starts_with(prefix)) << text;
      EXPECT_GT(text.size(), prefix.size()) << text;
      EXPECT_NE(text.find(c.cause, prefix.size()), std::string::npos) << text;
    }
    EXPECT_TRUE(c.server->Requests().empty()) << c.name;
    for (const FakeRequest& r : proxy->Requests()) {
      EXPECT_FALSE(r.Header("Proxy-Connection").has_value()) << c.name;
    }
  }
}

}  // namespace
}  // namespace speechsdk::internal
