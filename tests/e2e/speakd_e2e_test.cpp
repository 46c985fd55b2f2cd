// The built speakd binary, run as a separate process against the fake cloud and with the
// stand-in player first in its PATH: answers, log records, the player's view of the world, the
// request lock, and start-up.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "harness.h"
#include "speechsdk/protocol.h"
#include "support/connect_proxy.h"
#include "support/fake_cloud.h"
#include "support/pattern.h"
#include "util/percent.h"

namespace speakd::e2e {
namespace {

using testing::FakeAnswer;
using testing::FakeCloud;
using testing::FakeRequest;
using testing::Form;
using testing::FullMatch;
using testing::Pattern;

// Recognisable fake credentials of the real lengths (24 and 32 letters and digits).
constexpr std::string_view kApiKey = "E2eApiKeyFake0123456789Q";
constexpr std::string_view kSecretKey = "E2eSecretKeyFake0123456789abcdeZ";

using speechsdk::protocol::kMaxTextBytes;
using speechsdk::protocol::kSynthesisPath;
using speechsdk::protocol::kTokenPath;
constexpr std::string_view kNotFound = "exec: \"mplayer\": executable file not found in $PATH";

// A log message as the plain layout quotes it (the messages used here have no control characters).
std::string Quoted(std::string_view message) {
  std::string out = "\"";
  for (const char c : message) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// The records on standard error in the plain layout: "level=L msg=\"...\"" after a quoted RFC 3339
// time; lines of any other form are kept whole so that a comparison shows them.
std::vector<std::string> Records(const std::string& stderr_text) {
  static const Pattern time(R"re(^time="\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)" )re");
  std::vector<std::string> records;
  for (const std::string& line : Lines(stderr_text)) {
    records.push_back(time.After(line).value_or("UNEXPECTED LINE: " + line));
  }
  return records;
}

std::string Record(std::string_view level, std::string_view message) {
  return "level=" + std::string(level) + " msg=" + Quoted(message);
}

std::string Usage() {
  return "Usage of " SPEAKD_BINARY ":\n  -addr string\n    \tserver address (default \":8080\")\n";
}

// Which of the signals 1 to 31 a player's recorded SigBlk and SigIgn lines name, as bit masks.
// glibc's posix_spawn leaves its two internal real-time signals (32, 33) ignored in the child;
// a new program sets up its own, so they do not count.
std::string StandardSignals(const std::string& signals) {
  std::string out;
  for (const char* key : {"SigBlk:", "SigIgn:"}) {
    const auto at = signals.find(key);
    const std::uint64_t mask =
        at == std::string::npos ? ~0ull : std::stoull(signals.substr(at + 7), nullptr, 16);
    out += (out.empty() ? "blocked " : ", ignored ") + std::to_string(mask & 0x7fffffffull);
  }
  return out;
}

// What one start of the stand-in player recorded (see fake_player.cpp).
struct PlayerRun {
  std::vector<std::string> argv, env;
  std::string content, mode, fds, cwd, signals, earlier;
  std::int64_t start = 0, end = 0;  // CLOCK_MONOTONIC ns; end 0 if it did not get that far
};

std::int64_t Now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

class SpeakdTest : public ::testing::Test {
 public:
  SpeakdTest() {
    for (const char* sub : {"bin", "player", "work"}) std::filesystem::create_directory(Dir(sub));
    LinkPlayer();
    WriteFile(Dir("player") + "/control", "");
    WriteFile(Dir("stdin"), "");
    // An MP3 body no other test serves, so that a leftover file of this test can be recognised.
    mp3 = std::string(FakeCloud::kFakeMp3) + "-" + std::to_string(::getpid()) + "-" +
          ::testing::UnitTest::GetInstance()->current_test_info()->name();
    ServeDefaults();
  }

  void TearDown() override {
    if (speakd) speakd->process.Kill();
    // The credentials reach the token endpoint and nothing else the service shows or hands on.
    for (const std::string* text : {&out_text(), &err_text()}) {
      EXPECT_EQ(text->find(kApiKey), std::string::npos) << *text;
      EXPECT_EQ(text->find(kSecretKey), std::string::npos) << *text;
    }
    for (int n = 1; n <= Runs(); ++n) {
      for (const std::string& entry : Run(n).env) {
        EXPECT_FALSE(entry.starts_with("SPEAKD_API_KEY=") ||
                     entry.starts_with("SPEAKD_SECRET_KEY="))
            << entry;
        EXPECT_EQ(entry.find(kApiKey), std::string::npos) << entry;
        EXPECT_EQ(entry.find(kSecretKey), std::string::npos) << entry;
      }
    }
    if (HasFailure()) {
      std::cerr << "speakd's standard output:\n" << out_ << "speakd's standard error:\n" << err_;
    }
  }

  std::string Dir(std::string_view sub) const { return dir.Path() + "/" + std::string(sub); }

  void LinkPlayer() {
    std::filesystem::remove(Dir("bin/mplayer"));
    std::filesystem::create_symlink(FAKE_PLAYER_BINARY, Dir("bin/mplayer"));
  }
  void SetPlayer(std::string_view control) { WriteFile(Dir("player") + "/control", control); }

  void ServeDefaults() {
    cloud.On(std::string(kTokenPath), [](const FakeRequest&) {
      return FakeAnswer{.content_type = "application/json",
                        .body = R"({"access_token":"fake-token","expires_in":2592000})"};
    });
    cloud.On(std::string(kSynthesisPath), [this](const FakeRequest&) {
      return FakeAnswer{.content_type = "audio/mp3", .body = mp3};
    });
  }

  ProcessOptions Options() const {
    ProcessOptions o;
    o.binary = SPEAKD_BINARY;
    o.emulator = SPEAKD_EMULATOR;
    o.cwd = Dir("work");
    // Not /dev/null, so that a /dev/null the player has is seen to be speakd's doing.
    o.stdin_path = Dir("stdin");
    o.stdout_path = Dir("stdout");
    o.stderr_path = Dir("stderr");
    o.env = CloudEnvironment(kApiKey, kSecretKey, cloud.BaseURL(), cloud.CAFile());
    o.env.insert({
        {"PATH", Dir("bin")},
        {"FAKE_PLAYER_DIR", Dir("player")},
        {"E2E_MARKER", "inherited"},
        {"TZ", "UTC"},
    });
    return o;
  }

  void Start(const ProcessOptions& options) {
    auto started = StartSpeakd(options, kStartWait);
    ASSERT_TRUE(started.has_value()) << started.error() << "\n" << err_text();
    speakd.emplace(std::move(*started));
  }
  void Start() { Start(Options()); }

  // The one record on standard error, or all of it when there is not exactly one.
  std::string OnlyRecord() {
    const auto records = Records(err_text());
    return records.size() == 1 ? records[0] : "not one record: " + err_text();
  }

  std::expected<HttpResponse, std::string> Speak(std::string_view text) {
    return SpeakOnce(speakd->port, text);
  }

  int Runs() const {
    int n = 0;
    while (n < 1000 && Exists(Dir("player") + "/run-" + std::to_string(n + 1) + "/argv")) ++n;
    return n;
  }
  PlayerRun Run(int n) const {
    const std::string r = Dir("player") + "/run-" + std::to_string(n) + "/";
    const auto number = [](const std::string& s) { return s.empty() ? 0 : std::stoll(s); };
    return PlayerRun{.argv = Lines(ReadFile(r + "argv")),
                     .env = Lines(ReadFile(r + "env")),
                     .content = ReadFile(r + "content"),
                     .mode = ReadFile(r + "mode"),
                     .fds = ReadFile(r + "fds"),
                     .cwd = ReadFile(r + "cwd"),
                     .signals = ReadFile(r + "signals"),
                     .earlier = ReadFile(r + "earlier"),
                     .start = number(ReadFile(r + "start")),
                     .end = number(ReadFile(r + "end"))};
  }
  // Waits (bounded) until run n has recorded its start.
  bool WaitForRun(int n) const {
    for (int i = 0; i < 2000 && Runs() < n; ++i) std::this_thread::sleep_for(milliseconds(5));
    return Runs() >= n;
  }

  // Temporary audio files of this test still in /tmp, recognised by their content.
  std::vector<std::string> LeftoverAudio() const {
    static const Pattern name("^[0-9a-f]{32}\\.mp3$");
    std::vector<std::string> left;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/tmp", ec)) {
      const std::string base = e.path().filename().string();
      if (!name.Matches(base) || !e.is_regular_file(ec) || e.file_size(ec) != mp3.size())
        continue;
      if (ReadFile(e.path().string()) == mp3) left.push_back(e.path().string());
    }
    return left;
  }

  std::size_t Requests(std::string_view path) const {
    return cloud.RequestsTo(std::string(path)).size();
  }
  const std::string& out_text() { return out_ = ReadFile(Dir("stdout")); }
  const std::string& err_text() { return err_ = ReadFile(Dir("stderr")); }

  FakeCloud cloud;
  const TempDir dir = TempDir::Make("speakd-e2e").value();
  std::string mp3;
  std::optional<Speakd> speakd;

 private:
  std::string out_, err_;
};

void ExpectPlainError(const HttpResponse& r) {
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
}

TEST_F(SpeakdTest, SpeaksTextsFetchingTheTokenOnce) {
  auto options = Options();
  options.env["SPEAKD_MODE"] = "debug";
  Start(options);

  // Two texts on one kept-alive connection, then a request without q.
  auto c = HttpConnection::Connect(speakd->port);
  ASSERT_TRUE(c.has_value()) << c.error();
  const std::vector<std::string> texts = {"hello", "你好", ""};
  std::vector<std::string> paths;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(texts[i]);
    auto r = c->Get(texts[i].empty() ? "/" : "/?q=" + util::PercentEncode(texts[i]), kAnswerWait);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "ok");
    EXPECT_EQ(r->Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r->Header("Content-Length"), "2");

    // The player was done with the file and it is gone by the time the answer arrives.
    ASSERT_EQ(Runs(), static_cast<int>(i + 1));
    const PlayerRun run = Run(static_cast<int>(i + 1));
    ASSERT_EQ(run.argv.size(), 2u);
    EXPECT_EQ(run.argv[0], "mplayer");
    EXPECT_TRUE(FullMatch(run.argv[1], "^/tmp/[0-9a-f]{32}\\.mp3$"))
        << run.argv[1];
    EXPECT_EQ(run.content, mp3);
    EXPECT_EQ(run.mode, "600 regular\n");
    // Standard error is the pipe speakd reads the player's complaints from.
    EXPECT_TRUE(FullMatch(run.fds, "0 /dev/null\n1 /dev/null\n2 pipe:\\[\\d+\\]\n"))
        << run.fds;
    EXPECT_EQ(run.cwd, Dir("work"));
    EXPECT_EQ(StandardSignals(run.signals), "blocked 0, ignored 0") << run.signals;
    EXPECT_NE(std::find(run.env.begin(), run.env.end(), "E2E_MARKER=inherited"),
              run.env.end());
    EXPECT_FALSE(Exists(run.argv[1]));
    paths.push_back(run.argv[1]);
  }
  EXPECT_NE(paths[0], paths[1]);

  const auto tokens = cloud.RequestsTo(std::string(kTokenPath));
  ASSERT_EQ(tokens.size(), 1u);
  const auto credentials = Form(tokens[0]);
  EXPECT_EQ(credentials.at("grant_type"), "client_credentials");
  EXPECT_EQ(credentials.at("client_id"), kApiKey);
  EXPECT_EQ(credentials.at("client_secret"), kSecretKey);
  const auto syntheses = cloud.RequestsTo(std::string(kSynthesisPath));
  ASSERT_EQ(syntheses.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(Form(syntheses[i]).at("tex"), texts[i]);
    EXPECT_EQ(Form(syntheses[i]).at("tok"), FakeCloud::kFakeToken);
  }

  EXPECT_EQ(Records(err_text()), (std::vector<std::string>{Record("info", "tts content: hello"),
                                                           Record("info", "tts content: 你好"),
                                                           Record("info", "tts content: ")}));
  const std::string out = out_text();
  EXPECT_NE(
      out.find("Listening and serving HTTP on 127.0.0.1:" + std::to_string(speakd->port) + "\n"),
      std::string::npos)
      << out;
  EXPECT_NE(out.find("speakd::handler::tts (3 handlers)\n"), std::string::npos) << out;
  // The request-log line is written once the answer is out, so the last one may trail it a little.
  const auto logged = [this] {
    int n = 0;
    for (const std::string& line : Lines(out_text()))
      n += line.find("| 200 |") != std::string::npos;
    return n;
  };
  for (int i = 0; i < 2000 && logged() < 3; ++i) std::this_thread::sleep_for(milliseconds(5));
  EXPECT_EQ(logged(), 3) << out_text();
}

// One failing request per row, then a request after the cause was mended, which must succeed:
// no failure leaves the lock held or the client broken.
struct FailureRow {
  const char* name;
  void (*cause)(SpeakdTest&, ProcessOptions&);  // before the start
  std::string text = "hello";
  std::string error;             // the answer's body without its newline; {bin}: the player's dir
  bool error_is_prefix = false;  // transport errors end in the transport library's wording
  bool from_player = false;      // "play error:" record, else "sdk::TextToSpeech error:"
  std::size_t tokens = 1, syntheses = 1;  // cloud requests of the failing request
  int runs = 0;                           // player starts of the failing request
  bool mendable = true;          // whether ServeDefaults and a good player mend it while running
  std::size_t tokens_after = 1;  // token requests once the second request was answered
  friend void PrintTo(const FailureRow& row, std::ostream* os) { *os << row.name; }
};

void RefuseSynthesis(SpeakdTest& t, ProcessOptions&) {
  t.cloud.On(std::string(kSynthesisPath), [](const FakeRequest&) {
    return FakeAnswer{
        .content_type = "application/json",
        .body = R"({"err_no":502,"err_msg":"access token invalid or no longer valid"})"};
  });
}
void RefuseToken(SpeakdTest& t, ProcessOptions&) {
  t.cloud.On(std::string(kTokenPath), [](const FakeRequest&) {
    return FakeAnswer{
        .status = 401,
        .content_type = "application/json",
        .body = R"({"error":"invalid_client","error_description":"unknown client id"})"};
  });
}
void SynthesisUnreachable(SpeakdTest&, ProcessOptions& o) {
  o.env["SPEAKD_TTS_BASE_URL"] = "https://127.0.0.1:1";  // nothing listens on port 1
}
void TooLong(SpeakdTest&, ProcessOptions&) {}
void PlayerExits3(SpeakdTest& t, ProcessOptions&) { t.SetPlayer("exit 3\n"); }
void PlayerKilled(SpeakdTest& t, ProcessOptions&) { t.SetPlayer("signal 9\n"); }
void PlayerFindsNoAudioDevice(SpeakdTest& t, ProcessOptions&) {
  // What mplayer says on standard error before it exits with status 0 having played nothing.
  t.SetPlayer("say Failed to initialize audio driver 'alsa'\n"
              "say Could not open/initialize audio device -> no sound.\n");
}
void PlayerHangs(SpeakdTest& t, ProcessOptions& o) {
  o.env["SPEAKD_PLAYER_TIMEOUT"] = "1s";
  t.SetPlayer("limit 60\nsleep 60000\n");
}
void PlayerHangsIgnoringSigterm(SpeakdTest& t, ProcessOptions& o) {
  o.env["SPEAKD_PLAYER_TIMEOUT"] = "1s";
  t.SetPlayer("limit 60\ntrap-term\nsleep 60000\n");
}
void PlayerMissing(SpeakdTest& t, ProcessOptions&) {
  std::filesystem::remove(t.Dir("bin/mplayer"));
}
void PlayerNotAProgram(SpeakdTest& t, ProcessOptions&) {
  std::filesystem::remove(t.Dir("bin/mplayer"));
  WriteFile(t.Dir("bin/mplayer"), "neither a binary nor a script\n");
  std::filesystem::permissions(t.Dir("bin/mplayer"), std::filesystem::perms::owner_all);
}

const FailureRow kFailures[] = {
    {.name = "SynthesisRefused",
     .cause = RefuseSynthesis,
     .error =
         R"(调用服务失败：{"err_no":502,"err_msg":"access token invalid or no longer valid"})"},
    {.name = "TokenRefused",
     .cause = RefuseToken,
     .error = "授权失败:unknown client id",
     .syntheses = 0,
     .tokens_after = 2},
    {.name = "SynthesisUnreachable",
     .cause = SynthesisUnreachable,
     .error = R"(Post "https://127.0.0.1:1/text2audio": )",
     .error_is_prefix = true,
     .syntheses = 0,
     .mendable = false},
    {.name = "TextTooLong",
     .cause = TooLong,
     .text = std::string(kMaxTextBytes, 'a'),
     .error = "The input string is too long",
     .tokens = 0,
     .syntheses = 0},
    {.name = "PlayerExitStatus",
     .cause = PlayerExits3,
     .error = "exit status 3",
     .from_player = true,
     .runs = 1},
    {.name = "PlayerKilled",
     .cause = PlayerKilled,
     .error = "signal: killed",
     .from_player = true,
     .runs = 1},
    {.name = "PlayerFindsNoAudioDevice",
     .cause = PlayerFindsNoAudioDevice,
     .error = "mplayer: Could not open/initialize audio device -> no sound.",
     .from_player = true,
     .runs = 1},
    {.name = "PlayerPastItsTimeLimit",
     .cause = PlayerHangs,
     .error = "mplayer ran longer than 1s and was stopped",
     .from_player = true,
     .runs = 1},
    {.name = "PlayerPastItsTimeLimitIgnoringSigterm",
     .cause = PlayerHangsIgnoringSigterm,
     .error = "mplayer ran longer than 1s and was stopped",
     .from_player = true,
     .runs = 1},
    {.name = "PlayerMissing",
     .cause = PlayerMissing,
     .error = std::string(kNotFound),
     .from_player = true},
    {.name = "PlayerNotAProgram",
     .cause = PlayerNotAProgram,
     .error = "fork/exec {bin}/mplayer: exec format error",
     .from_player = true},
};

class SpeakFailureTest : public SpeakdTest, public ::testing::WithParamInterface<FailureRow> {};

TEST_P(SpeakFailureTest, AnswersTheErrorLogsItAndRecovers) {
  const FailureRow& row = GetParam();
  auto options = Options();
  row.cause(*this, options);
  Start(options);

  std::string error = row.error;
  if (const auto at = error.find("{bin}"); at != std::string::npos)
    error.replace(at, 5, Dir("bin"));

  auto r = Speak(row.text);
  ASSERT_TRUE(r.has_value()) << r.error();
  ExpectPlainError(*r);
  ASSERT_TRUE(r->body.ends_with("\n")) << r->body;
  const std::string text = r->body.substr(0, r->body.size() - 1);
  if (row.error_is_prefix) {
    EXPECT_TRUE(text.starts_with(error)) << text;
  } else {
    EXPECT_EQ(text, error);
  }
  EXPECT_EQ(Records(err_text()),
            (std::vector<std::string>{
                Record("info", "tts content: " + row.text),
                Record("error", row.from_player ? "play error: " + text
                                                : "sdk::TextToSpeech error: " + text +
                                                      " content: " + row.text)}));

  EXPECT_EQ(Requests(kTokenPath), row.tokens);
  EXPECT_EQ(Requests(kSynthesisPath), row.syntheses);
  if (row.tokens == 0) {
    EXPECT_EQ(cloud.Connections(), 0u) << "no traffic at all";
  }
  ASSERT_EQ(Runs(), row.runs);
  if (row.runs == 1) {
    EXPECT_FALSE(Exists(Run(1).argv[1]));
  }
  EXPECT_EQ(LeftoverAudio(), std::vector<std::string>{});

  if (!row.mendable) return;
  ServeDefaults();
  LinkPlayer();  // also shows that the player is looked up anew for every request
  SetPlayer("");
  auto again = Speak("hello");
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(again->status, 200);
  EXPECT_EQ(again->body, "ok");
  EXPECT_EQ(Requests(kTokenPath), row.tokens_after);
}

INSTANTIATE_TEST_SUITE_P(Rows, SpeakFailureTest, ::testing::ValuesIn(kFailures),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(SpeakdTest, AFileThatCannotBeWrittenWholeIsAnsweredAndRemoved) {
  // A file size limit below the MP3's size stands in for a full disk: the second write fails.
  mp3 = std::string(256 * 1024, 'm');
  auto options = Options();
  options.file_size_limit = 64 * 1024;  // the log files stay far below it
  options.ignored_signals = {SIGXFSZ};  // so that the write fails instead of killing the process
  Start(options);

  auto r = Speak("hello");
  ASSERT_TRUE(r.has_value()) << r.error();
  ExpectPlainError(*r);
  const auto groups =
      Pattern("^write (/tmp/[0-9a-f]{32}\\.mp3): file too large\n$").Groups(r->body);
  ASSERT_TRUE(groups.has_value()) << r->body;
  const std::string path = groups->front(), error = "write " + path + ": file too large";
  EXPECT_EQ(
      Records(err_text()),
      (std::vector<std::string>{Record("info", "tts content: hello"),
                                Record("error", "write file error: " + error + " path: " + path)}));
  EXPECT_FALSE(Exists(path)) << "the partly written file is removed";
  EXPECT_EQ(Runs(), 0);

  mp3 = std::string(FakeCloud::kFakeMp3);
  auto again = Speak("hello");
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(again->body, "ok");
}

TEST_F(SpeakdTest, SpeaksThroughATunnellingProxy) {
  // A cloud under a host name that only the proxy resolves, so nothing reaches it directly.
  FakeCloud tunnelled(FakeCloud::Options{.certificate_names = "DNS:cloud.test"});
  tunnelled.On(std::string(kSynthesisPath), [this](const FakeRequest&) {
    return FakeAnswer{.content_type = "audio/mp3", .body = mp3};
  });
  auto proxy = testing::ConnectProxy::Start({});
  ASSERT_TRUE(proxy.has_value()) << proxy.error();
  auto options = Options();
  const std::string base = "https://cloud.test:" + std::to_string(tunnelled.Port());
  for (const char* name : {"SPEAKD_TOKEN_BASE_URL", "SPEAKD_TTS_BASE_URL", "SPEAKD_ASR_BASE_URL"}) {
    options.env[name] = base;
  }
  options.env["SPEAKD_CA_FILE"] = tunnelled.CAFile();
  options.env["HTTPS_PROXY"] = proxy->URL();
  options.env["NO_PROXY"] = "localhost,127.0.0.1";
  Start(options);

  auto r = Speak("hello");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "ok");
  ASSERT_EQ(Runs(), 1);
  EXPECT_EQ(Run(1).content, mp3);
  EXPECT_EQ(tunnelled.RequestsTo(std::string(kTokenPath)).size(), 1u);
  EXPECT_EQ(tunnelled.RequestsTo(std::string(kSynthesisPath)).size(), 1u);
  EXPECT_EQ(Requests(kSynthesisPath), 0u);
  const auto connects = proxy->Requests();
  ASSERT_FALSE(connects.empty());
  for (const FakeRequest& c : connects) {
    EXPECT_EQ(c.method + " " + c.target, "CONNECT cloud.test:" + std::to_string(tunnelled.Port()));
    EXPECT_FALSE(c.Header("Proxy-Connection").has_value());
  }
}

struct Answered {
  std::expected<HttpResponse, std::string> response = std::unexpected("not sent");
  std::int64_t at = 0;
};

TEST_F(SpeakdTest, TextsSentTogetherArePlayedOneAfterTheOther) {
  SetPlayer("sleep 300\n");
  // Each MP3 carries its text, so that a player run tells which request it belongs to.
  cloud.On(std::string(kSynthesisPath), [](const FakeRequest& r) {
    return FakeAnswer{.content_type = "audio/mp3", .body = "ID3 " + Form(r).at("tex")};
  });
  Start();

  std::map<std::string, Answered> answers;
  for (const char* text : {"first", "second"}) answers[text];
  std::vector<std::thread> callers;
  for (auto& [text, answered] : answers) {
    callers.emplace_back([this, &text, &answered] {
      answered.response = Speak(text);
      answered.at = Now();
    });
  }
  for (auto& t : callers) t.join();

  ASSERT_EQ(Runs(), 2);
  const PlayerRun one = Run(1), two = Run(2);
  const std::string text_one = one.content.substr(4), text_two = two.content.substr(4);
  ASSERT_NE(text_one, text_two);
  for (auto& [text, answered] : answers) {
    ASSERT_TRUE(answered.response.has_value()) << text << ": " << answered.response.error();
    EXPECT_EQ(answered.response->body, "ok");
  }
  // The second player started only after the first one ended and its file was removed; each
  // answer came after its own playback.
  EXPECT_EQ(two.earlier, "1 absent\n");
  EXPECT_GE(two.start, one.end);
  EXPECT_GE(answers[text_one].at, one.end);
  EXPECT_GE(answers[text_two].at, two.end);
}

TEST_F(SpeakdTest, ACallerThatGoesAwayDoesNotShortenItsPlayback) {
  SetPlayer("sleep 300\n");
  Start();
  {
    auto gone = HttpConnection::Connect(speakd->port);
    ASSERT_TRUE(gone.has_value()) << gone.error();
    ASSERT_TRUE(gone->SendGet("/?q=first"));
    ASSERT_TRUE(WaitForRun(1));
  }  // closed while its text is playing
  auto r = Speak("second");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->body, "ok");
  ASSERT_EQ(Runs(), 2);
  EXPECT_NE(Run(1).end, 0) << "the first player was not stopped";
  EXPECT_GE(Run(2).start, Run(1).end);
  EXPECT_EQ(Run(2).earlier, "1 absent\n");
  EXPECT_EQ(Records(err_text()), (std::vector<std::string>{Record("info", "tts content: first"),
                                                           Record("info", "tts content: second")}));
}

// A query of about 1 MiB: its text, then what of it the records and the request-log line keep.
struct HugeQueryRow {
  const char* name;
  std::string text;
  std::string logged_text;   // in the records
  std::string logged_query;  // in the request-log line, after "/?"
  friend void PrintTo(const HugeQueryRow& row, std::ostream* os) { *os << row.name; }
};

std::string Repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

const HugeQueryRow kHugeQueries[] = {
    // q= and 1 MiB - 2 letters: a query of exactly 1 MiB.
    {"Letters", std::string(1048574, 'a'), std::string(4096, 'a') + "… (1044478 more bytes)",
     "q=" + std::string(4094, 'a') + "… (1044480 more bytes)"},
    // Each 你 is 3 bytes of text and 9 of query: the text is cut before the character that would
    // cross 4 KiB; the raw query is cut as it came, inside a percent escape.
    {"MultiByte", Repeat("你", 116508), Repeat("你", 1365) + "… (345429 more bytes)",
     "q=" + Repeat("%E4%BD%A0", 454) + "%E4%BD%A… (1044478 more bytes)"},
};

class HugeQueryTest : public SpeakdTest, public ::testing::WithParamInterface<HugeQueryRow> {};

TEST_P(HugeQueryTest, LogsAnExcerptOfIt) {
  const HugeQueryRow& row = GetParam();
  Start();
  auto r = Speak(row.text);
  ASSERT_TRUE(r.has_value()) << r.error();
  ExpectPlainError(*r);
  EXPECT_EQ(r->body, "The input string is too long\n");

  const std::string tts_content = Record("info", "tts content: " + row.logged_text);
  EXPECT_EQ(Records(err_text()),
            (std::vector<std::string>{tts_content,
                                      Record("error",
                                             "sdk::TextToSpeech error: The input string is too "
                                             "long content: " +
                                                 row.logged_text)}));
  // The request-log line is written once the answer is out, so it may trail it a little.
  const auto line = [this] {
    for (const std::string& l : Lines(out_text())) {
      if (l.find("| 500 |") != std::string::npos) return l;
    }
    return std::string();
  };
  for (int i = 0; i < 2000 && line().empty(); ++i) std::this_thread::sleep_for(milliseconds(5));
  const std::string request_log = line();
  EXPECT_TRUE(request_log.ends_with("|GET     \"/?" + row.logged_query + "\"")) << request_log;

  // The request-log line and the tts content record, as written with their time and newline.
  const std::size_t written = request_log.size() + 1 + Lines(err_text()).at(0).size() + 1;
  EXPECT_LT(written, 10u * 1024) << written;
  // With the error record, which names the text again: three excerpts and their frames.
  EXPECT_LT(out_text().size() + err_text().size(), 14u * 1024);
}

INSTANTIATE_TEST_SUITE_P(Rows, HugeQueryTest, ::testing::ValuesIn(kHugeQueries),
                         [](const auto& row) { return std::string(row.param.name); });

// The voice each synthesis asks for: the cloud's defaults, the service's settings, a request's
// parameters over them.
struct VoiceRow {
  const char* name;
  std::map<std::string, std::string> env;
  std::string query;  // after q=hello
  std::string per, spd, pit, vol;
  friend void PrintTo(const VoiceRow& row, std::ostream* os) { *os << row.name; }
};

const VoiceRow kVoices[] = {
    {"Defaults", {}, "", "0", "5", "5", "5"},
    {"Settings",
     {{"SPEAKD_VOICE", "106"}, {"SPEAKD_SPEED", "7"}, {"SPEAKD_PITCH", "0"}, {"SPEAKD_VOLUME", "15"}},
     "",
     "106", "7", "0", "15"},
    {"Parameters", {}, "&per=4&spd=07&pit=15&vol=0", "4", "7", "15", "0"},
    {"ParametersOverSettings",
     {{"SPEAKD_VOICE", "3"}, {"SPEAKD_SPEED", "9"}},
     "&spd=2&vol=9&spd=14&vol=x&unknown=1",  // the first value counts; unknown names are ignored
     "3", "2", "5", "9"},
    // An empty parameter (a template's unset variable) counts as absent.
    {"EmptyParametersOverSettings",
     {{"SPEAKD_VOICE", "3"}, {"SPEAKD_SPEED", "9"}},
     "&per=&spd=&pit=&vol=4",
     "3", "9", "5", "4"},
};

class VoiceTest : public SpeakdTest, public ::testing::WithParamInterface<VoiceRow> {};

TEST_P(VoiceTest, ReachesTheSynthesisForm) {
  const VoiceRow& row = GetParam();
  auto options = Options();
  for (const auto& [k, v] : row.env) options.env[k] = v;
  Start(options);
  auto c = HttpConnection::Connect(speakd->port);
  ASSERT_TRUE(c.has_value()) << c.error();
  auto r = c->Get("/?q=hello" + row.query, kAnswerWait);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->body, "ok");

  const auto syntheses = cloud.RequestsTo(std::string(kSynthesisPath));
  ASSERT_EQ(syntheses.size(), 1u);
  const auto form = Form(syntheses[0]);
  EXPECT_EQ((std::vector<std::string>{form.at("per"), form.at("spd"), form.at("pit"),
                                      form.at("vol")}),
            (std::vector<std::string>{row.per, row.spd, row.pit, row.vol}));
  if (row.env.empty() && row.query.empty()) {
    // Nothing set: the body is the one the service has always sent.
    EXPECT_EQ(syntheses[0].body, "ctp=1&cuid=" + util::PercentEncode(form.at("cuid")) +
                                     "&lan=zh&per=0&pit=5&spd=5&tex=hello&tok=" +
                                     std::string(FakeCloud::kFakeToken) + "&vol=5");
  }
  EXPECT_EQ(Records(err_text()), std::vector<std::string>{Record("info", "tts content: hello")});
}

INSTANTIATE_TEST_SUITE_P(Rows, VoiceTest, ::testing::ValuesIn(kVoices),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(SpeakdTest, ABadVoiceParameterIsAnsweredAtOnceWhileAnotherTextPlays) {
  SetPlayer("limit 60\nawait release\n");
  Start();
  auto playing = HttpConnection::Connect(speakd->port);
  ASSERT_TRUE(playing.has_value()) << playing.error();
  ASSERT_TRUE(playing->SendGet("/?q=first"));
  ASSERT_TRUE(WaitForRun(1));

  const std::pair<std::string, std::string> cases[] = {
      {"spd=16", "spd must be an integer from 0 to 15"},
      {"pit=+5", "pit must be an integer from 0 to 15"},
      {"vol=-1&vol=5", "vol must be an integer from 0 to 15"},
      {"per=%2B4", "per must be a non-negative integer"},
      {"per=2147483648", "per must be a non-negative integer"},
      {"spd=1&per=x&pit=99", "per must be a non-negative integer"},
  };
  std::vector<std::string> records = {Record("info", "tts content: first")};
  for (const auto& [query, error] : cases) {
    auto r = HttpConnection::Connect(speakd->port);
    ASSERT_TRUE(r.has_value()) << r.error();
    auto answer = r->Get("/?q=second&" + query, kAnswerWait);
    ASSERT_TRUE(answer.has_value()) << query << ": " << answer.error();
    EXPECT_EQ(answer->status, 400) << query;
    EXPECT_EQ(answer->Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(answer->Header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(answer->body, error + "\n") << query;
    records.push_back(Record("error", "bad request: " + error));
  }
  EXPECT_EQ(Run(1).end, 0) << "the first text was still playing";
  WriteFile(Dir("player") + "/release", "");
  auto first = playing->Receive(kAnswerWait);
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(first->body, "ok");

  EXPECT_EQ(Records(err_text()), records);
  EXPECT_EQ(Requests(kSynthesisPath), 1u);
  EXPECT_EQ(Runs(), 1);
  // Each shows in the request log like any other request.
  const auto logged = [this] {
    int n = 0;
    for (const std::string& line : Lines(out_text()))
      n += line.find("| 400 |") != std::string::npos && line.find("\"/?q=second&") != std::string::npos;
    return n;
  };
  for (int i = 0; i < 2000 && logged() < 6; ++i) std::this_thread::sleep_for(milliseconds(5));
  EXPECT_EQ(logged(), 6) << out_text();
}

// Start-up that ends the process: the command line first, then the settings, all before listening
// and without any traffic to the cloud.
struct ExitRow {
  const char* name;
  std::vector<std::string> args;           // none: a free loopback address
  std::map<std::string, std::string> env;  // replacing the defaults
  int status;
  std::string names;  // the variable a fatal record names; empty: the usage text alone
  friend void PrintTo(const ExitRow& row, std::ostream* os) { *os << row.name; }
};

const ExitRow kExits[] = {
    {"Help", {"-h"}, {}, 2, ""},
    {"HelpDespiteABadSetting",
     {"--help"},
     {{"SPEAKD_TOKEN_BASE_URL", "http://127.0.0.1:1"}},
     2,
     ""},
    {"EmptyAddress", {"-addr", ""}, {}, 1, ""},
    {"TokenBaseNotHttps",
     {},
     {{"SPEAKD_TOKEN_BASE_URL", "http://127.0.0.1:1"}},
     1,
     "SPEAKD_TOKEN_BASE_URL"},
    {"SynthesisBaseNotHttp",
     {},
     {{"SPEAKD_TTS_BASE_URL", "ftp://127.0.0.1"}},
     1,
     "SPEAKD_TTS_BASE_URL"},
    {"RecognitionBaseWithoutHost",
     {},
     {{"SPEAKD_ASR_BASE_URL", "https://"}},
     1,
     "SPEAKD_ASR_BASE_URL"},
    {"CAFileMissing",
     {},
     {{"SPEAKD_CA_FILE", "/nonexistent/speakd-ca.pem"}},
     1,
     "SPEAKD_CA_FILE: read /nonexistent/speakd-ca.pem: no such file or directory"},
    {"SpeedOutOfRange",
     {},
     {{"SPEAKD_SPEED", "16"}},
     1,
     "bad setting: SPEAKD_SPEED: must be an integer from 0 to 15\""},
    {"VoiceNotAnInteger",
     {},
     {{"SPEAKD_VOICE", "alto"}},
     1,
     "bad setting: SPEAKD_VOICE: must be a non-negative integer\""},
    {"VolumeEmpty", {}, {{"SPEAKD_VOLUME", ""}}, 1, "bad setting: SPEAKD_VOLUME: must be"},
    {"PlayerTimeoutZero",
     {},
     {{"SPEAKD_PLAYER_TIMEOUT", "0s"}},
     1,
     "bad setting: SPEAKD_PLAYER_TIMEOUT: must be more than zero\""},
    {"PlayerTimeoutMalformed",
     {},
     {{"SPEAKD_PLAYER_TIMEOUT", "30s1m"}},
     1,
     "bad setting: SPEAKD_PLAYER_TIMEOUT: must be a duration"},
    {"CAFileWithoutCertificate",
     {},
     {{"SPEAKD_CA_FILE", "/dev/null"}},
     1,
     "SPEAKD_CA_FILE: /dev/null: no PEM certificate in it"},
};

class StartupExitTest : public SpeakdTest, public ::testing::WithParamInterface<ExitRow> {};

TEST_P(StartupExitTest, EndsBeforeListening) {
  const ExitRow& row = GetParam();
  auto options = Options();
  options.args = row.args.empty()
                     ? std::vector<std::string>{"-addr", "127.0.0.1:" + std::to_string(FreePort())}
                     : row.args;
  for (const auto& [k, v] : row.env) options.env[k] = v;
  EXPECT_EQ(RunToEnd(options), "exit " + std::to_string(row.status));

  if (row.names.empty()) {
    EXPECT_EQ(err_text(), Usage());
  } else {
    const std::string record = OnlyRecord();
    EXPECT_TRUE(record.starts_with("level=fatal msg=\"")) << record;
    EXPECT_NE(record.find(row.names), std::string::npos) << record;
  }
  EXPECT_EQ(out_text(), "");  // release mode: no notices
  EXPECT_EQ(cloud.Connections(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Rows, StartupExitTest, ::testing::ValuesIn(kExits),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(SpeakdTest, AnUnreadableCredentialFileEndsStartUp) {
  std::filesystem::create_directory(Dir("credentials"));
  std::filesystem::create_directory(Dir("credentials/api_key"));  // there, but not readable
  auto options = Options();
  options.args = {"-addr", "127.0.0.1:" + std::to_string(FreePort())};
  options.env["CREDENTIALS_DIRECTORY"] = Dir("credentials");
  const auto record = FailedStartRecord(options);
  ASSERT_TRUE(record.has_value()) << record.error();
  EXPECT_EQ(*record, Record("fatal", "bad setting: CREDENTIALS_DIRECTORY: read " +
                                         Dir("credentials/api_key") + ": is a directory"));
  EXPECT_EQ(cloud.Connections(), 0u);
}

// The credentials are used, but the environment block that /proc/PID/environ shows no longer
// holds them: any process of the same user could read it there.
struct CredentialRow {
  const char* name;
  bool from_files;  // in CREDENTIALS_DIRECTORY, with other values in the variables
  friend void PrintTo(const CredentialRow& row, std::ostream* os) { *os << row.name; }
};

class CredentialTest : public SpeakdTest, public ::testing::WithParamInterface<CredentialRow> {};

TEST_P(CredentialTest, UsedButGoneFromTheProcessEnvironment) {
  if (!std::string_view(SPEAKD_EMULATOR).empty()) {
    GTEST_SKIP() << "under the emulator /proc/PID/environ is the emulator's own start-up "
                    "environment, which speakd cannot reach";
  }
  auto options = Options();
  if (GetParam().from_files) {
    std::filesystem::create_directory(Dir("credentials"));
    WriteFile(Dir("credentials/api_key"), std::string(kApiKey) + "\n");
    WriteFile(Dir("credentials/secret_key"), std::string(kSecretKey) + "\r\n");
    options.env["CREDENTIALS_DIRECTORY"] = Dir("credentials");
    options.env["SPEAKD_API_KEY"] = "EnvApiKeyNotUsed0123456Q";
    options.env["SPEAKD_SECRET_KEY"] = "EnvSecretKeyNotUsed0123456789abZ";
  }
  Start(options);

  const auto environ_text = [this] {
    return ReadFile("/proc/" + std::to_string(speakd->process.Pid()) + "/environ");
  };
  const std::string before = environ_text();
  ASSERT_NE(before.find("E2E_MARKER=inherited"), std::string::npos) << "unreadable";
  auto r = Speak("hello");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->body, "ok");

  for (const std::string& block : {before, environ_text()}) {
    for (const auto& [name, value] : options.env) {
      if (name.starts_with("SPEAKD_") && name.ends_with("_KEY")) {
        EXPECT_EQ(block.find(value), std::string::npos) << name;
      }
    }
  }
  const auto tokens = cloud.RequestsTo(std::string(kTokenPath));
  ASSERT_EQ(tokens.size(), 1u);
  EXPECT_EQ(Form(tokens[0]).at("client_id"), kApiKey);
  EXPECT_EQ(Form(tokens[0]).at("client_secret"), kSecretKey);
}

INSTANTIATE_TEST_SUITE_P(Rows, CredentialTest,
                         ::testing::Values(CredentialRow{"FromTheEnvironment", false},
                                           CredentialRow{"FromCredentialFiles", true}),
                         [](const auto& row) { return std::string(row.param.name); });

// The credential files are read at start-up; the player is not told where they lie.
TEST_F(SpeakdTest, ThePlayerIsNotToldWhereTheCredentialFilesLie) {
  std::filesystem::create_directory(Dir("credentials"));
  WriteFile(Dir("credentials/api_key"), kApiKey);
  WriteFile(Dir("credentials/secret_key"), kSecretKey);
  auto options = Options();
  options.env["CREDENTIALS_DIRECTORY"] = Dir("credentials");
  Start(options);
  auto r = Speak("hello");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->body, "ok");
  ASSERT_EQ(Runs(), 1);
  const auto env = Run(1).env;
  EXPECT_NE(std::find(env.begin(), env.end(), "E2E_MARKER=inherited"), env.end());
  for (const std::string& entry : env) {
    EXPECT_FALSE(entry.starts_with("CREDENTIALS_DIRECTORY=")) << entry;
    EXPECT_EQ(entry.find(Dir("credentials")), std::string::npos) << entry;
  }
}

TEST_F(SpeakdTest, AReaderOfStandardOutputThatWentAwayDoesNotStopTheService) {
  // Standard output a pipe (a FIFO, as the harness opens paths) whose only reader is closed once
  // speakd runs: each request-log line then meets a pipe without a reader.
  const std::string fifo = Dir("stdout-pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  auto options = Options();
  options.stdout_path = fifo;
  Start(options);
  ::close(reader);

  for (const char* text : {"first", "second"}) {
    auto r = Speak(text);
    ASSERT_TRUE(r.has_value()) << text << ": " << r.error();
    EXPECT_EQ(r->body, "ok") << text;
  }
  // The second request-log line is written after its answer: one more answer shows that it did
  // not end the process either.
  auto r = Speak("third");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->body, "ok");
  EXPECT_TRUE(speakd->process.Running());
  EXPECT_EQ(Runs(), 3);
}

TEST_F(SpeakdTest, AnAddressInUseEndsTheProcessWithAFatalRecord) {
  auto options = Options();
  options.args = {"-addr", "127.0.0.1:" + std::to_string(cloud.Port())};  // the fake listens there
  const auto record = FailedStartRecord(options);
  ASSERT_TRUE(record.has_value()) << record.error();
  EXPECT_TRUE(record->starts_with("level=fatal msg=\"start server error: ")) << *record;
}

// A misspelt setting is named once, at level error and without its value, and changes nothing
// else: the text is spoken in the default voice.
TEST_F(SpeakdTest, AnUnknownSettingIsReportedOnceAndIgnored) {
  auto options = Options();
  options.env["SPEAKD_VOLUMNE"] = "9";
  Start(options);
  auto r = Speak("hello");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "ok");
  EXPECT_EQ(Runs(), 1);
  const auto syntheses = cloud.RequestsTo(std::string(kSynthesisPath));
  ASSERT_EQ(syntheses.size(), 1u);
  EXPECT_EQ(Form(syntheses[0]).at("vol"), "5");
  EXPECT_EQ(Records(err_text()),
            (std::vector<std::string>{Record("error", "unknown setting SPEAKD_VOLUMNE (ignored)"),
                                      Info("tts content: hello")}));
}

// Help is printed without a credential file being opened: a FIFO without a writer would keep the
// open waiting, a directory would be an error.
TEST_F(SpeakdTest, HelpReadsNoCredentialFile) {
  std::filesystem::create_directory(Dir("credentials"));
  ASSERT_EQ(::mkfifo(Dir("credentials/api_key").c_str(), 0600), 0);
  std::filesystem::create_directory(Dir("credentials/secret_key"));
  auto options = Options();
  options.env["CREDENTIALS_DIRECTORY"] = Dir("credentials");
  options.env["SPEAKD_VOLUMNE"] = "9";  // nor are the settings looked at
  for (const char* help : {"-h", "--help"}) {
    SCOPED_TRACE(help);
    options.args = {help};
    EXPECT_EQ(RunToEnd(options), "exit 2");
    EXPECT_EQ(err_text(), Usage());
    EXPECT_EQ(out_text(), "");
  }
}

}  // namespace
}  // namespace speakd::e2e
