/*
 * Runs the fake cloud against a real libcurl client and checks what arrives on the wire as well as
 * what the fake records. A test makes its own FakeCloud, may script paths on it, and sends a
 * Request through a Client, whose Reply holds the curl code, status, body and raw header lines.
 * The Client object matters: requests through the same one can share a connection, while a second
 * one opens its own, and the tests of connection counts and of shutdown rest on that. The last
 * test checks form parsing alone, without a server.
 */
#include "support/fake_cloud.h"

#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "speechsdk/protocol.h"

namespace speakd::testing {
namespace {

// Strings rather than views, so that a test can append a query to them.
const std::string kTokenPath(speechsdk::protocol::kTokenPath);
const std::string kSynthesisPath(speechsdk::protocol::kSynthesisPath);
const std::string kRecognitionPath(speechsdk::protocol::kRecognitionPath);

using ::testing::ElementsAre;
using ::testing::Pair;

// status stays 0 when no response arrived, so a test looks at code first: a 404 is still CURLE_OK,
// as the transfer itself succeeded.
struct Reply {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
  std::vector<std::string> header_lines;  // as received, with their line ends

  // Compares the start of each line, ignoring case in name and value alike. "Content-Type:"
  // matches whatever the value is; ending the text with "\r\n" pins the whole value, so
  // "Content-Length: 200\r\n" does not match a length of 2000.
  bool HasHeader(std::string_view line_start) const {
    for (const std::string& line : header_lines) {
      if (line.size() >= line_start.size() &&
          curl_strnequal(line.c_str(), std::string(line_start).c_str(), line_start.size())) {
        return true;
      }
    }
    return false;
  }
};

// libcurl may deliver one body in several calls, hence the appending. Returning any count other
// than the one given would make libcurl abort the transfer.
size_t Append(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// libcurl calls this once for each complete header line, the status line and the closing blank
// line included.
size_t AppendLine(char* data, size_t size, size_t count, void* out) {
  static_cast<std::vector<std::string>*>(out)->emplace_back(data, size * count);
  return size * count;
}

struct Request {
  std::string path = "/";
  std::optional<std::string> post{};  // a POST with this body when set
  std::vector<std::string> headers{};
  bool trust_ca = true;  // CAINFO = the fake's CA file; otherwise the system roots
  // The name put in the URL, and so the one checked against the certificate; Fetch makes it
  // resolve to 127.0.0.1.
  std::string host = "127.0.0.1";
};

// One libcurl handle; libcurl keeps its connection open between requests on the same handle.
class Client {
 public:
  Reply Fetch(const FakeCloud& cloud, const Request& request) {
    CURL* curl = handle_.get();
    // Clears the options of the last call, whose strings, lists and reply buffers are gone by now,
    // but keeps open connections, which the keep-alive tests need.
    curl_easy_reset(curl);
    Reply reply;
    // The part before the first colon: "https" or "http".
    const std::string scheme = cloud.BaseURL().substr(0, cloud.BaseURL().find(':'));
    const std::string port = std::to_string(cloud.Port());
    const std::string url = scheme + "://" + request.host + ":" + port + request.path;
    const std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> resolve(
        curl_slist_append(nullptr, (request.host + ":" + port + ":127.0.0.1").c_str()),
        &curl_slist_free_all);
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr,
                                                                        &curl_slist_free_all);
    for (const std::string& h : request.headers) {
      // The list is released first because append returns the same head again: reset would
      // otherwise free the list it is about to hold.
      headers.reset(curl_slist_append(headers.release(), h.c_str()));
    }
    const std::string ca = cloud.CAFile();
    // An option this libcurl refused would make the request another one than the test means: it
    // fails the test, and the request is not sent (its code is the refusal).
    const auto set = [&reply](CURLcode rc) {
      // Keeps the first refusal; later successes do not hide it.
      if (reply.code == CURLE_OK) reply.code = rc;
    };
    set(curl_easy_setopt(curl, CURLOPT_URL, url.c_str()));
    set(curl_easy_setopt(curl, CURLOPT_RESOLVE, resolve.get()));
    set(curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get()));
    // Without this option libcurl uses its default roots, which do not hold the CA made for this
    // run. Over plain HTTP the path is empty and there is nothing to set.
    if (request.trust_ca && !ca.empty()) set(curl_easy_setopt(curl, CURLOPT_CAINFO, ca.c_str()));
    // libcurl keeps only a pointer to the body, which request owns until Fetch returns. The
    // explicit size lets a body contain zero bytes.
    if (request.post) {
      set(curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.post->data()));
      set(curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                           static_cast<curl_off_t>(request.post->size())));
    }
    set(curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1));
    set(curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "gzip"));
    set(curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L));
    set(curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L));
    set(curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Append));
    set(curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body));
    set(curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &AppendLine));
    set(curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply.header_lines));
    if (reply.code != CURLE_OK) {
      ADD_FAILURE() << "curl_easy_setopt: " << curl_easy_strerror(reply.code);
      return reply;
    }
    reply.code = curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
    return reply;
  }

 private:
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle_{curl_easy_init(), &curl_easy_cleanup};
};

TEST(FakeCloudTest, TokenAnswerOverTlsVerifiesAgainstCAFileOnly) {
  FakeCloud cloud;
  ASSERT_TRUE(cloud.BaseURL().starts_with("https://127.0.0.1:"));
  // The default certificate covers both the address and the name.
  for (const char* host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    Client client;
    const Reply reply =
        client.Fetch(cloud, {.path = kTokenPath, .post = "grant_type=x", .host = host});
    ASSERT_EQ(reply.code, CURLE_OK) << curl_easy_strerror(reply.code);
    EXPECT_EQ(reply.status, 200);
    EXPECT_TRUE(reply.HasHeader("Content-Type: application/json\r\n"));
    EXPECT_EQ(reply.body,
              R"({"access_token":"fake-token","expires_in":2592000,"scope":"audio_tts_post"})");
  }
  Client untrusting;
  // The failure comes in the handshake, before any request is sent, so the path plays no part.
  EXPECT_EQ(untrusting.Fetch(cloud, {.trust_ca = false}).code, CURLE_PEER_FAILED_VERIFICATION);
}

TEST(FakeCloudTest, TheTokenGrantsLifetimeIsAnOption) {
  FakeCloud cloud(FakeCloud::Options{.token_expires_in = "1"});
  Client client;
  EXPECT_EQ(client.Fetch(cloud, {.path = kTokenPath, .post = "grant_type=x"}).body,
            R"({"access_token":"fake-token","expires_in":1,"scope":"audio_tts_post"})");
}

TEST(FakeCloudTest, CertificateNamesOnlyTheHostsItIsGiven) {
  FakeCloud cloud(FakeCloud::Options{.certificate_names = "DNS:speech.example"});
  Client client;
  // No script answers "/", so the status is 404; CURLE_OK shows that the handshake passed, which
  // is the point here.
  EXPECT_EQ(client.Fetch(cloud, {.host = "speech.example"}).code, CURLE_OK);
  for (const char* host : {"127.0.0.1", "localhost"}) {
    // The CA is trusted as before, so it is the host name alone that makes libcurl refuse.
    EXPECT_EQ(client.Fetch(cloud, {.host = host}).code, CURLE_PEER_FAILED_VERIFICATION) << host;
  }
}

TEST(FakeCloudTest, DefaultAudioAndRecognitionAnswersAndUnknownPath) {
  FakeCloud cloud;
  Client client;
  // The query must not keep the path from finding its script.
  const Reply audio = client.Fetch(cloud, {.path = kSynthesisPath + "?a=b", .post = "tex=hi"});
  ASSERT_EQ(audio.code, CURLE_OK) << curl_easy_strerror(audio.code);
  EXPECT_EQ(audio.status, 200);
  EXPECT_TRUE(audio.HasHeader("Content-Type: audio/mp3\r\n"));
  EXPECT_EQ(audio.body, FakeCloud::kFakeMp3);
  // 3 for "ID3", 1 for the byte 3 and 14 for "fake-mp3-bytes".
  EXPECT_EQ(audio.body.size(), 18u);

  const Reply recognition = client.Fetch(cloud, {.path = kRecognitionPath, .post = "{}"});
  EXPECT_EQ(recognition.status, 200);
  EXPECT_TRUE(recognition.HasHeader("Content-Type: application/json\r\n"));
  EXPECT_EQ(recognition.body, FakeCloud::kFakeRecognition);

  const Reply missing = client.Fetch(cloud, {.path = "/no/such/path"});
  EXPECT_EQ(missing.status, 404);
  EXPECT_TRUE(missing.HasHeader("Content-Type: text/plain\r\n"));

  // The return type is spelled out because a body that only throws would be deduced as void.
  cloud.On("/throws", [](const FakeRequest&) -> FakeAnswer { throw std::runtime_error("boom"); });
  const Reply thrown = client.Fetch(cloud, {.path = "/throws"});
  EXPECT_EQ(thrown.status, 500);
  EXPECT_TRUE(thrown.HasHeader("Content-Type: text/plain\r\n"));
  EXPECT_TRUE(thrown.body.ends_with("boom")) << thrown.body;
}

TEST(FakeCloudTest, ScriptedAnswerFields) {
  FakeCloud cloud;
  cloud.On("/bare", [](const FakeRequest&) { return FakeAnswer{.body = "no type"}; });
  // Fetch does not ask libcurl to follow redirects, so the test sees the 302 itself. The 200 equal
  // bytes compress well, which makes the compressed length differ from 200.
  cloud.On("/moved", [](const FakeRequest&) {
    return FakeAnswer{.status = 302,
                      .content_type = "text/plain",
                      .body = std::string(200, 'z'),
                      .gzip = true,
                      .set_cookies = {"a=1; Path=/", "b=2"},
                      .headers = {{"Location", "/text2audio"}}};
  });
  Client client;

  const Reply bare = client.Fetch(cloud, {.path = "/bare"});
  ASSERT_EQ(bare.code, CURLE_OK) << curl_easy_strerror(bare.code);
  EXPECT_EQ(bare.body, "no type");
  // An answer without a content type sends no such header, not an empty one.
  EXPECT_FALSE(bare.HasHeader("Content-Type:"));

  const Reply moved = client.Fetch(cloud, {.path = "/moved"});
  ASSERT_EQ(moved.code, CURLE_OK) << curl_easy_strerror(moved.code);
  EXPECT_EQ(moved.status, 302);
  EXPECT_TRUE(moved.HasHeader("Location: /text2audio\r\n"));
  EXPECT_TRUE(moved.HasHeader("Set-Cookie: a=1; Path=/\r\n"));
  EXPECT_TRUE(moved.HasHeader("Set-Cookie: b=2\r\n"));
  EXPECT_TRUE(moved.HasHeader("Content-Encoding: gzip\r\n"));
  EXPECT_FALSE(moved.HasHeader("Content-Length: 200\r\n"));  // the compressed length is sent
  EXPECT_EQ(moved.body, std::string(200, 'z'));              // libcurl unpacked it
}

TEST(FakeCloudTest, CutAfterClosesMidBody) {
  FakeCloud cloud;
  cloud.On("/cut", [](const FakeRequest&) {
    return FakeAnswer{.content_type = "audio/mp3", .body = "0123456789abcdef", .cut_after = 10};
  });
  Client client;
  const Reply reply = client.Fetch(cloud, {.path = "/cut"});
  // The header promises all 16 bytes but the connection closes after 10, which libcurl reports as
  // a partial file; the 10 bytes had already reached the body.
  EXPECT_EQ(reply.code, CURLE_PARTIAL_FILE) << curl_easy_strerror(reply.code);
  EXPECT_TRUE(reply.HasHeader("Content-Length: 16\r\n"));
  EXPECT_EQ(reply.body, "0123456789");
}

TEST(FakeCloudTest, KeptAliveConnectionCarriesManyRequests) {
  FakeCloud cloud;
  Client first;
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(first.Fetch(cloud, {.path = kSynthesisPath, .post = "x"}).code, CURLE_OK);
  }
  // Three requests through one handle, one connection.
  EXPECT_EQ(cloud.Connections(), 1u);
  Client second;
  ASSERT_EQ(second.Fetch(cloud, {.path = kSynthesisPath}).code, CURLE_OK);
  EXPECT_EQ(cloud.Connections(), 2u);
  std::vector<std::size_t> connections;
  for (const FakeRequest& r : cloud.Requests()) connections.push_back(r.connection);
  // The requests were sent one after another, so their order in the recording is fixed: three on
  // connection 1, then one on connection 2.
  EXPECT_THAT(connections, ElementsAre(1, 1, 1, 2));
}

TEST(FakeCloudTest, RecordsRequestsBeforeTheirScriptRuns) {
  FakeCloud cloud;
  cloud.On("/count", [&cloud](const FakeRequest&) {
    // Runs without the server's lock: it can look at the recording, which already has this one.
    return FakeAnswer{.body = std::to_string(cloud.Requests().size())};
  });
  Client client;
  // Recorded first, so that the scripted request below counts 2: this one and itself.
  ASSERT_EQ(client.Fetch(cloud, {.path = kTokenPath}).code, CURLE_OK);
  // The Expect header makes libcurl hold the body back until the server tells it to go on or a
  // short wait ends, so the recorded body shows that this exchange works too.
  const Reply counted = client.Fetch(
      cloud,
      {.path = "/count?q=1",
       .post = "tex=a+b&x=%E4%BD%A0",
       .headers = {"X-Mixed-Case: yes", "Expect: 100-continue", "X-Twice: 1", "x-twice: 2"}});
  ASSERT_EQ(counted.code, CURLE_OK) << curl_easy_strerror(counted.code);
  EXPECT_EQ(counted.body, "2");

  const std::vector<FakeRequest> all = cloud.Requests();
  ASSERT_EQ(all.size(), 2u);
  const FakeRequest& r = all[1];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/count?q=1");
  // The body is recorded undecoded; ParseForm is a separate step.
  EXPECT_EQ(r.body, "tex=a+b&x=%E4%BD%A0");
  EXPECT_EQ(r.connection, 1u);
  EXPECT_EQ(r.Header("x-mixed-CASE"), "yes");
  // Lookup ignores case, so both "X-Twice: 1" and "x-twice: 2" fit; the first one sent wins.
  EXPECT_EQ(r.Header("X-Twice"), "1");
  EXPECT_EQ(r.Header("Authorization"), std::nullopt);
  std::vector<std::string> names;
  for (const auto& [name, value] : r.headers) names.push_back(name);
  // A superset, as libcurl adds headers of its own. The names are compared with their case, unlike
  // in Header().
  EXPECT_THAT(names, ::testing::IsSupersetOf({"Host", "X-Mixed-Case", "Content-Length"}));
  EXPECT_THAT(names, ::testing::Contains("x-twice"));

  EXPECT_EQ(cloud.RequestsTo("/count").size(), 1u);
  EXPECT_EQ(cloud.RequestsTo(kTokenPath).size(), 1u);
  EXPECT_TRUE(cloud.RequestsTo(kSynthesisPath).empty());
  cloud.Clear();
  EXPECT_TRUE(cloud.Requests().empty());
  // Clear empties the recording, but the one connection used by both requests still counts.
  EXPECT_EQ(cloud.Connections(), 1u);
}

TEST(FakeCloudTest, PlainHttp) {
  FakeCloud cloud(FakeCloud::Options{.tls = false});
  EXPECT_EQ(cloud.BaseURL(), "http://127.0.0.1:" + std::to_string(cloud.Port()));
  EXPECT_EQ(cloud.CAFile(), "");
  Client client;
  const Reply reply = client.Fetch(cloud, {.path = kSynthesisPath, .post = "tex=hi"});
  ASSERT_EQ(reply.code, CURLE_OK) << curl_easy_strerror(reply.code);
  EXPECT_EQ(reply.body, FakeCloud::kFakeMp3);
}

TEST(FakeCloudTest, DestructorClosesIdleAndWaitingConnections) {
  auto cloud = std::make_unique<FakeCloud>();
  // Copied now, because the path is needed after the cloud is gone.
  const std::string ca_file = cloud->CAFile();
  EXPECT_TRUE(std::filesystem::exists(ca_file));
  cloud->On("/slow", [](const FakeRequest&) {
    // An hour is far beyond the client's 60 second timeout, so the answer cannot arrive by itself
    // during the test.
    return FakeAnswer{.body = "late", .delay = std::chrono::hours(1)};
  });
  Client idle;  // keeps its connection open after its answer
  ASSERT_EQ(idle.Fetch(*cloud, {.path = kSynthesisPath}).code, CURLE_OK);

  Client waiting;
  Reply slow;
  // Fetch blocks, so it gets its own thread; slow is read only after the join.
  std::thread caller([&] { slow = waiting.Fetch(*cloud, {.path = "/slow"}); });
  // Waits up to 1000 * 10 ms = 10 s for the request to be recorded, so that the reset below meets
  // a request already in progress.
  for (int i = 0; i < 1000 && cloud->RequestsTo("/slow").empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(cloud->RequestsTo("/slow").size(), 1u);
  cloud.reset();  // would hang on either connection if it were left open
  caller.join();
  // The waiting client was cut off without a complete answer.
  EXPECT_NE(slow.code, CURLE_OK);
  EXPECT_FALSE(std::filesystem::exists(ca_file));
}

TEST(ParseFormTest, Cases) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // In "k=v=w&flag&&=e" the first "=" splits k from "v=w", flag gets an empty value, the empty
  // piece between the two "&" is dropped, and "=e" gives an empty name. In "%zz%4" the first
  // escape has no hex digits and the second is one digit short, so both stay.
  const struct {
    std::string_view body;
    Pairs want;
  } cases[] = {
      {"", {}},
      {"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
      {"tex=a+b%20c&x=%E4%bd%a0", {{"tex", "a b c"}, {"x", "\xE4\xBD\xA0"}}},
      {"k=v=w&flag&&=e", {{"k", "v=w"}, {"flag", ""}, {"", "e"}}},
      {"bad=%zz%4", {{"bad", "%zz%4"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseForm(c.body), c.want) << c.body;
  }
  // Hex 41 is the letter A.
  EXPECT_THAT(ParseForm("a=%41"), ElementsAre(Pair("a", "A")));
}

}  // namespace
}  // namespace speakd::testing
