// A scriptable stand-in for the cloud speech service, for tests: a real HTTPS (or plain HTTP)
// server on 127.0.0.1 with a certificate made at start-up, trusted through the CA file it writes.
// Each path has a script that answers a request; every request is recorded.
//
// Connections are HTTP/1.1 keep-alive, each served on its own thread, so one client connection
// carries any number of requests. A request is recorded before its script runs, and scripts run
// without any lock of the server held: a script may sleep or call Requests(). All member
// functions are safe to call from any thread, scripts included.
//
// A redirect is scripted like any other answer:
//   cloud.On("/old", [](const FakeRequest&) {
//     return FakeAnswer{.status = 302, .headers = {{"Location", "/text2audio"}}};
//   });
// The destructor closes every connection (kept-alive ones too), wakes answers waiting out their
// delay and joins all threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <streambuf>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cloudsim/certificate.h"
#include "cloudsim/server.h"

namespace speakd::testing {

// A request as the server read it (method, target, headers in order with the names as sent, body,
// connection number from 1) and the answer a script gives (status, content type or none, body,
// gzip, cookies, extra headers, a cut-off body, a delay): the server core's own records.
using FakeRequest = cloudsim::Request;
using FakeAnswer = cloudsim::Answer;
using FakeScript = cloudsim::Handler;

class FakeCloud {
 public:
  struct Options {
    bool tls = true;
    // What the server's certificate names (see cloudsim::MakeCertificate): another host's name
    // here makes a client that checks host names refuse the server, while the CA is trusted.
    std::string certificate_names = std::string(cloudsim::kLoopbackNames);
    // The JSON value under expires_in in the default token grant (e.g. "1" for one second);
    // nullopt keeps the grant's usual 30 days.
    std::optional<std::string> token_expires_in = std::nullopt;
  };

  // Default scripts (the paths of speechsdk/protocol.h): the token path grants
  // {"access_token":"fake-token",...}; the synthesis path answers audio/mp3 with the body
  // kFakeMp3; the recognition path answers application/json with the body kFakeRecognition.
  FakeCloud();
  explicit FakeCloud(Options options);
  ~FakeCloud();
  FakeCloud(const FakeCloud&) = delete;
  FakeCloud& operator=(const FakeCloud&) = delete;

  static constexpr std::string_view kFakeToken = "fake-token";
  // "ID3", the byte 3, then "fake-mp3-bytes" (split so that \x03 does not swallow "fa").
  static constexpr std::string_view kFakeMp3 =
      "ID3\x03"
      "fake-mp3-bytes";
  // A successful recognition: err_no 0 and the one text "fake text".
  static constexpr std::string_view kFakeRecognition =
      R"({"corpus_no":"1","err_msg":"success.","err_no":0,"result":["fake text"],"sn":"1"})";

  // "https://127.0.0.1:PORT" (or http:// without TLS).
  std::string BaseURL() const;
  int Port() const;
  // PEM file of the CA that signed the server's certificate (empty without TLS).
  std::string CAFile() const;

  // Replaces the script for an exact path (query ignored; an absolute-form target such as
  // "http://host/path", sent through a proxy, is matched by its path). Unknown paths answer 404
  // text/plain. A script that throws answers 500 text/plain with the exception's text (the server
  // core's rule).
  void On(std::string_view path, FakeScript script);

  std::vector<FakeRequest> Requests() const;
  std::vector<FakeRequest> RequestsTo(std::string_view path) const;
  // Connections accepted so far: every accepted socket counts, also one whose TLS handshake
  // then fails.
  std::size_t Connections() const;
  void Clear();  // forgets recorded requests (not the connection count)

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Audio to recognise from a source that cannot seek (as a pipe cannot): n bytes counting 0, 1,
// ..., 255, 0, 1, ... handed out in pieces whose size is not a multiple of three, so that the
// client's reading in whole groups of three is exercised.
class CountingAudio : public std::streambuf {
 public:
  explicit CountingAudio(std::uint64_t n) : left_(n) {}

 protected:
  int_type underflow() override;

 private:
  std::uint64_t left_;
  unsigned char next_ = 0;
  char piece_[1000];
};

// Parses an application/x-www-form-urlencoded body into its pairs, in order: pieces between "&"
// split at the first "=" (no "=": empty value), "+" is a space, %XX a byte; empty pieces are
// skipped and a malformed escape is kept as it is.
std::vector<std::pair<std::string, std::string>> ParseForm(std::string_view body);

// The form of a request's body by name (ParseForm; of a name given twice, the first value).
std::map<std::string, std::string> Form(const FakeRequest& r);

}  // namespace speakd::testing
