// A fake cloud speech service configured as the library's endpoints, for one test, and the
// answers the library's tests script it with.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "speechsdk/error.h"
#include "speechsdk/protocol.h"
#include "speechsdk/settings.h"
#include "support/fake_cloud.h"

namespace speechsdk::testing {

// The tests speak of the protocol's paths and limits by their names.
using namespace speechsdk::protocol;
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

// The text of r's error, or "(no error)" when r holds a value, so that a comparison with the text
// expected fails plainly instead of reading an error that is not there.
template <class T>
std::string ErrorText(const Result<T>& r) {
  return r.has_value() ? std::string("(no error)") : r.error().Text();
}

inline FakeAnswer Answer(int status, std::optional<std::string> content_type, std::string body) {
  return FakeAnswer{
      .status = status, .content_type = std::move(content_type), .body = std::move(body)};
}

inline FakeAnswer JsonAnswer(std::string body, int status = 200) {
  return Answer(status, "application/json", std::move(body));
}

// A redirect with no body.
inline FakeAnswer Redirect(int status, std::string location) {
  return FakeAnswer{.status = status, .headers = {{"Location", std::move(location)}}};
}

}  // namespace speechsdk::testing
