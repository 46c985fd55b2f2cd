#include "standin/standin.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "speechsdk/protocol.h"

namespace speakd::standin {
namespace {

using nlohmann::json;
using speechsdk::protocol::kMaxTextBytes;
using speechsdk::protocol::kRecognitionPath;
using speechsdk::protocol::kSynthesisPath;
using speechsdk::protocol::kTokenPath;

// A request body the stand-in refuses, and the error it must answer with.
struct Refusal {
  std::string body;
  int err_no;
  std::string err_msg;
};

// The stand-in with the key pair "the-key"/"the-secret" and a synthesizer that records its calls
// and answers "MP3:" and the text, or fails for the text "fail".
class StandInTest : public ::testing::Test {
 protected:
  struct Call {
    std::string text;
    Voice voice;
  };

  cloudsim::Answer Post(std::string_view path, std::string body) {
    return cloud_.Handle(
        cloudsim::Request{.method = "POST", .target = std::string(path), .body = std::move(body)});
  }

  // Posts a request that must be refused, and checks that the answer is JSON whose text starts
  // with the error number, the message and the serial number, in that order. Returns the text.
  std::string PostRefused(std::string_view path, const Refusal& r) {
    const auto answer = Post(path, r.body);
    EXPECT_EQ(answer.content_type, "application/json");
    EXPECT_TRUE(answer.body.starts_with(R"({"err_no":)" + std::to_string(r.err_no) +
                                        R"(,"err_msg":")" + r.err_msg + R"(","sn":")"))
        << answer.body;
    return answer.body;
  }

  std::string GrantToken() {
    const auto answer = Post(
        kTokenPath, "grant_type=client_credentials&client_id=the-key&client_secret=the-secret");
    return json::parse(answer.body).at("access_token").get<std::string>();
  }

  std::vector<Call> calls_;
  CloudStandIn cloud_{
      {.api_key = "the-key", .secret_key = "the-secret"},
      [this](std::string_view text, Voice voice) -> std::expected<std::string, std::string> {
        calls_.push_back({std::string(text), voice});
        if (text == "fail") return std::unexpected(std::string("no voice"));
        return "MP3:" + std::string(text);
      }};
};

TEST_F(StandInTest, TokenOnlyForTheConfiguredPair) {
  const auto granted =
      Post(kTokenPath, "grant_type=client_credentials&client_id=the-key&client_secret=the-secret");
  EXPECT_EQ(granted.status, 200);
  EXPECT_EQ(granted.content_type, "application/json");
  const json body = json::parse(granted.body);
  const std::string token = body.at("access_token").get<std::string>();
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_FALSE(body.contains("error"));
  EXPECT_NE(GrantToken(), token);  // fresh each time

  for (const char* form :
       {"grant_type=client_credentials&client_id=the-key&client_secret=wrong",
        "grant_type=client_credentials&client_id=other&client_secret=the-secret",
        "grant_type=client_credentials&client_id=the-key&client_secret=the-secre",
        "grant_type=client_credentials&client_id=the-key",
        "grant_type=client_credentials&client_id=&client_secret="}) {
    const auto refused = Post(kTokenPath, form);
    EXPECT_EQ(refused.body, R"({"error":"invalid_client","error_description":"unknown client id"})")
        << form;
    EXPECT_EQ(refused.content_type, "application/json");
  }
  EXPECT_EQ(
      json::parse(Post(kTokenPath, "client_id=the-key&client_secret=the-secret").body).at("error"),
      "unsupported_grant_type");
}

TEST_F(StandInTest, SynthesisChecksEveryField) {
  const std::string tok = GrantToken();
  const std::string good = "tok=" + tok + "&cuid=x&ctp=1&lan=zh&spd=5&pit=5&vol=5&per=0";
  const Refusal refusals[] = {
      {"tex=hi&ctp=1&lan=zh", 502, "bad token: tok was not granted by this service"},
      {"tex=hi&ctp=1&lan=zh&tok=" + tok + "x", 502,
       "bad token: tok was not granted by this service"},
      {"tex=hi&lan=zh&tok=" + tok, 501, "bad parameter: ctp must be 1"},
      {"tex=hi&ctp=2&lan=zh&tok=" + tok, 501, "bad parameter: ctp must be 1"},
      {"tex=hi&ctp=1&lan=en&tok=" + tok, 501, "bad parameter: lan must be zh"},
      {"tex=hi&spd=16&" + good, 501, "bad parameter: spd must be an integer from 0 to 15"},
      {"tex=hi&pit=-1&" + good, 501, "bad parameter: pit must be an integer from 0 to 15"},
      {"tex=hi&vol=5.0&" + good, 501, "bad parameter: vol must be an integer from 0 to 15"},
      {"tex=hi&vol=&" + good, 501, "bad parameter: vol must be an integer from 0 to 15"},
      {good, 513, "text error: tex is empty"},
      {"tex=&" + good, 513, "text error: tex is empty"},
      {"tex=" + std::string(kMaxTextBytes, 'a') + "&" + good, 513,
       "text error: tex is 1024 bytes or longer"},
      {"tex=%FF%FE&" + good, 513, "text error: tex is not valid UTF-8"},
      {"tex=fail&" + good, 503, "synthesis failed: no voice"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.body.substr(0, 80));
    const std::string answer = PostRefused(kSynthesisPath, r);
    const json body = json::parse(answer);
    EXPECT_EQ(body.at("err_no"), r.err_no);
    EXPECT_EQ(body.at("err_msg"), r.err_msg);
    EXPECT_EQ(body.at("idx"), 1);
    EXPECT_TRUE(answer.ends_with(R"(","idx":1})")) << answer;
  }
  ASSERT_EQ(calls_.size(), 1u);  // only the "fail" text got as far as synthesis

  const auto audio =
      Post(kSynthesisPath, "tex=" + std::string(kMaxTextBytes - 1, 'a') + "&" + good);
  EXPECT_EQ(audio.content_type, "audio/mp3");
  EXPECT_EQ(audio.body, "MP3:" + std::string(kMaxTextBytes - 1, 'a'));

  const auto tuned =
      Post(kSynthesisPath, "tok=" + tok + "&ctp=1&lan=zh&spd=0&pit=15&tex=%E4%BD%A0+a");
  EXPECT_EQ(tuned.body, "MP3:\xE4\xBD\xA0 a");
  EXPECT_EQ(calls_.back().voice.speed, 0);
  EXPECT_EQ(calls_.back().voice.pitch, 15);
  EXPECT_EQ(calls_.back().voice.volume, 5);  // absent: the default
}

TEST_F(StandInTest, RecognitionChecksTheBody) {
  const std::string tok = GrantToken();
  const auto request = [&tok](json changes) {
    json body = {{"format", "pcm"}, {"rate", 16000}, {"channel", 1},         {"cuid", "c"},
                 {"token", tok},    {"lan", "zh"},   {"speech", "AAECAwQF"}, {"len", 6}};
    for (const auto& [key, value] : changes.items()) {
      if (value.is_null()) {
        body.erase(key);
      } else {
        body[key] = value;
      }
    }
    return body.dump();
  };
  const Refusal refusals[] = {
      {"", 3300, "bad parameters: the body is not a JSON object"},
      {"[1]", 3300, "bad parameters: the body is not a JSON object"},
      {R"({"token":)", 3300, "bad parameters: the body is not a JSON object"},
      {"{\"a\":\"\xFF\"}", 3300, "bad parameters: the body is not a JSON object"},
      {std::string(100000, '['), 3300, "bad parameters: the body nests too deeply"},
      {request({{"token", nullptr}}), 3302, "bad token: token was not granted by this service"},
      {request({{"token", 7}}), 3302, "bad token: token was not granted by this service"},
      {request({{"token", "other"}}), 3302, "bad token: token was not granted by this service"},
      {request({{"format", "mp3"}}), 3300, "bad parameters: format must be pcm, wav, amr or m4a"},
      {request({{"rate", 44100}}), 3300, "bad parameters: rate must be 8000 or 16000"},
      {request({{"rate", 16000.0}}), 3300, "bad parameters: rate must be 8000 or 16000"},
      {request({{"rate", "16000"}}), 3300, "bad parameters: rate must be 8000 or 16000"},
      {request({{"channel", 2}}), 3300, "bad parameters: channel must be 1"},
      {request({{"cuid", 1}}), 3300, "bad parameters: cuid must be a text"},
      {request({{"speech", "AAEC AwQF"}}), 3300, "bad parameters: speech must be standard Base64"},
      {request({{"speech", nullptr}}), 3300, "bad parameters: speech must be standard Base64"},
      {request({{"len", nullptr}}), 3300, "bad parameters: len must be an integer"},
      {request({{"len", 6.0}}), 3300, "bad parameters: len must be an integer"},
      {request({{"len", 18446744073709551615u}}), 3300, "bad parameters: len must be an integer"},
      {request({{"len", -6}}), 3300, "bad parameters: len is not the length of the decoded speech"},
      {request({{"len", 7}}), 3300, "bad parameters: len is not the length of the decoded speech"},
      {request({{"speech", "AAECAw=="}, {"len", 4}}), 3314, "audio too short: len is 4 or less"},
      {request({{"speech", ""}, {"len", 0}}), 3314, "audio too short: len is 4 or less"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.body.substr(0, 80));
    PostRefused(kRecognitionPath, r);
  }

  const auto heard = Post(kRecognitionPath, request({{"speech", "AAECAwQ="}, {"len", 5}}));
  const json body = json::parse(heard.body);
  EXPECT_EQ(body.at("err_no"), 0);
  EXPECT_EQ(body.at("result"), json::array({"heard 5 bytes of pcm audio at 16000 Hz"}));
  EXPECT_TRUE(heard.body.starts_with(R"({"corpus_no":")")) << heard.body;
  EXPECT_NE(heard.body.find(R"(,"err_msg":"success.","err_no":0,"result":)"), std::string::npos);
}

TEST_F(StandInTest, OtherPathsMethodsAndForgottenTokens) {
  EXPECT_EQ(Post("/nowhere", "").status, 404);
  const std::string first = GrantToken();
  const cloudsim::Answer get = cloud_.Handle(
      {.method = "GET",
       .target = std::string(kSynthesisPath) + "?tex=hi&tok=" + first + "&ctp=1&lan=zh"});
  EXPECT_EQ(json::parse(get.body).at("err_no"), 501);

  const std::string form = "ctp=1&lan=zh&tex=hi&tok=";
  EXPECT_EQ(Post(kSynthesisPath, form + first).content_type, "audio/mp3");
  for (std::size_t i = 0; i < CloudStandIn::kMaxTokens; ++i) GrantToken();
  EXPECT_EQ(json::parse(Post(kSynthesisPath, form + first).body).at("err_no"), 502);
}

TEST(Base64DecodedLengthTest, Cases) {
  const struct {
    std::string_view text;
    std::optional<std::uint64_t> want;
  } cases[] = {
      {"", 0},      {"AA==", 1},    {"AAA=", 2},  {"AAAA", 3},  {"AAECAwQF", 6},
      {"+/+/", 3},  {"AA=", {}},    {"A===", {}}, {"AA=A", {}}, {"AA AA", {}},
      {"AA-_", {}}, {"AAAA\n", {}}, {"====", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(Base64DecodedLength(c.text), c.want) << c.text;
}

TEST(HasChineseCharactersTest, Cases) {
  EXPECT_TRUE(HasChineseCharacters("你好"));
  EXPECT_TRUE(HasChineseCharacters("speakd 说 hello"));
  EXPECT_TRUE(HasChineseCharacters("\xF0\xA0\x80\x80"));  // U+20000, beyond the basic plane
  EXPECT_FALSE(HasChineseCharacters("hello, world"));
  EXPECT_FALSE(HasChineseCharacters("café ½ — こんにちは"));
  EXPECT_FALSE(HasChineseCharacters("\xE4\xBD"));  // a cut sequence is no character
}

}  // namespace
}  // namespace speakd::standin
