// A fake cloud speech service configured as the library's endpoints, for one test.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "speechsdk/settings.h"
#include "support/fake_cloud.h"

namespace speechsdk::testing {

using speakd::testing::FakeAnswer;
using speakd::testing::FakeCloud;
using speakd::testing::FakeRequest;

inline Settings SettingsFor(const FakeCloud& cloud) {
  Settings s;
  s.TokenBaseURL = cloud.BaseURL();
  s.TTSBaseURL = cloud.BaseURL() + "/";  // a trailing slash is dropped before the path
  s.ASRBaseURL = cloud.BaseURL();
  s.CAFile = cloud.CAFile();
  return s;
}

class CloudTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy"}) {
      unsetenv(name);
    }
    ASSERT_TRUE(Configure(SettingsFor(cloud)).has_value());
  }
  void TearDown() override { (void)Configure(Settings{}); }

  FakeCloud cloud;
};

// A loopback port with nothing listening on it.
inline int ClosedPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace speechsdk::testing
