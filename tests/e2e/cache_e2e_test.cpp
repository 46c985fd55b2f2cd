// The phrase cache seen from outside: the built speakd with SPEAKD_CACHE_DIR set, against the fake
// cloud and the stand-in player. A hit must need no cloud at all, so the fake is stopped before
// the requests that should be hits: they could not succeed otherwise.
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "harness.h"
#include "speaker/speaker.h"
#include "speechsdk/protocol.h"
#include "support/fake_cloud.h"

namespace speakd::e2e {
namespace {

namespace fs = std::filesystem;
using testing::FakeAnswer;
using testing::FakeCloud;
using testing::FakeRequest;

// The audio the fake cloud makes of a text: it carries the text, so that a played file shows
// which request's audio it is, and this process's id, so that nothing left over from another
// run can pass for it.
std::string AudioFor(std::string_view text) {
  return std::string("ID3\x03") + "cache-" + std::to_string(::getpid()) + "-" + std::string(text);
}

std::string Tex(const FakeRequest& r) {
  for (const auto& [key, value] : testing::ParseForm(r.body)) {
    if (key == "tex") return value;
  }
  return "";
}

class CacheE2eTest : public ::testing::Test {
 public:
  CacheE2eTest() {
    for (const char* sub : {"bin", "player", "work"}) fs::create_directory(dir / sub);
    fs::create_symlink(FAKE_PLAYER_BINARY, dir / "bin/mplayer");
    fs::copy_file(cloud->CAFile(), ca_file);
    WriteFile(dir / "player/control", "");
    cloud->On(speechsdk::protocol::kSynthesisPath, [](const FakeRequest& r) {
      return FakeAnswer{.content_type = "audio/mp3", .body = AudioFor(Tex(r))};
    });
  }

  void TearDown() override {
    if (HasFailure()) {
      for (const char* name : {"a.stderr", "b.stderr"}) {
        if (Exists(dir / name)) std::cerr << name << ":\n" << ReadFile(dir / name);
      }
    }
  }

  // speakd with the cache in cache (none when empty), its streams in dir/NAME.stdout and
  // dir/NAME.stderr.
  Speakd Start(const std::string& cache, const std::string& name = "a",
               std::optional<std::uint64_t> max = std::nullopt,
               const std::map<std::string, std::string>& more_env = {}) {
    ProcessOptions o;
    o.binary = SPEAKD_BINARY;
    o.emulator = SPEAKD_EMULATOR;
    o.cwd = dir / "work";
    o.stdout_path = dir / (name + ".stdout");
    o.stderr_path = dir / (name + ".stderr");
    o.env = CloudEnvironment("cache-api-key", "cache-secret", base_url, ca_file);
    o.env.insert({{"PATH", dir / "bin"}, {"FAKE_PLAYER_DIR", dir / "player"}, {"TZ", "UTC"}});
    if (!cache.empty()) o.env["SPEAKD_CACHE_DIR"] = cache;
    if (max) o.env["SPEAKD_CACHE_MAX"] = std::to_string(*max);
    for (const auto& [variable, value] : more_env) o.env[variable] = value;
    auto started = StartSpeakd(o, kStartWait);
    EXPECT_TRUE(started.has_value()) << started.error();
    return std::move(started).value();
  }

  // The answer's status and body ("200 ok"), or why there was none.
  static std::string Speak(const Speakd& s, std::string_view text) {
    auto r = SpeakOnce(s.port, text);
    if (!r) return r.error();
    return std::to_string(r->status) + " " + r->body;
  }

  // Stops the fake cloud: from now on nothing listens at its address.
  void StopCloud() {
    syntheses = cloud->RequestsTo(speechsdk::protocol::kSynthesisPath).size();
    tokens = cloud->RequestsTo(speechsdk::protocol::kTokenPath).size();
    cloud.reset();
  }
  std::size_t Syntheses() const {
    return cloud ? cloud->RequestsTo(speechsdk::protocol::kSynthesisPath).size() : syntheses;
  }

  // The content of every file the stand-in player was given, in the order of its runs; each file
  // must be gone by the time its answer came.
  std::vector<std::string> Played() const {
    std::vector<std::string> played;
    for (int n = 1; n < 1000; ++n) {
      const std::string run = dir / ("player/run-" + std::to_string(n));
      if (!Exists(run + "/argv")) break;
      const auto argv = Lines(ReadFile(run + "/argv"));
      EXPECT_TRUE(argv.size() == 2 && argv[1].starts_with("/tmp/") && !Exists(argv[1]))
          << ReadFile(run + "/argv");
      played.push_back(ReadFile(run + "/content"));
    }
    return played;
  }

  // The names in a directory.
  std::set<std::string> Names(const std::string& folder) const {
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) {
      names.insert(e.path().filename().string());
    }
    return names;
  }

  // What the cache holds for text with no options: the checked audio, or nothing.
  std::optional<std::string> Cached(std::string_view text) const {
    auto cache = PhraseCache::Open(cache_dir, kDefaultCacheMax);
    auto key = CacheKey(SynthesisFields(std::string(text), {}));
    if (!cache || !key) return std::nullopt;
    return cache->Lookup(*key);
  }
  std::string EntryPath(std::string_view text) const {
    return cache_dir + "/" + CacheKey(SynthesisFields(std::string(text), {})).value() + ".phrase";
  }

  const TempDir dir = TempDir::Make("speakd-cache-e2e").value();
  const std::string cache_dir = dir / "cache";  // missing until speakd creates it
  std::optional<FakeCloud> cloud{std::in_place};
  // Kept for speakd started after the cloud was stopped: then nothing listens there, and the CA
  // file (checked at start-up) is a copy of the one that went with the cloud.
  const std::string base_url = cloud->BaseURL();
  const std::string ca_file = dir / "ca.pem";
  std::size_t syntheses = 0, tokens = 0;
};

TEST_F(CacheE2eTest, AKnownTextIsPlayedFromTheCacheWithoutTheCloud) {
  {
    Speakd first = Start(cache_dir);
    EXPECT_EQ(Speak(first, "hello"), "200 ok");
    EXPECT_EQ(Syntheses(), 1u);
    EXPECT_EQ(Cached("hello"), AudioFor("hello"));
    EXPECT_EQ(fs::status(cache_dir).permissions() & fs::perms::all, fs::perms::owner_all);

    StopCloud();
    EXPECT_EQ(Speak(first, "hello"), "200 ok");
    // The cloud is really gone: a text it never made cannot be spoken.
    const std::string refused = Speak(first, "new text");
    EXPECT_TRUE(refused.starts_with("500 Post \"")) << refused;
  }
  EXPECT_EQ(tokens, 1u);
  auto records = Records(ReadFile(dir / "a.stderr"));
  ASSERT_EQ(records.size(), 5u);
  EXPECT_TRUE(records[4].starts_with("level=error msg=\"sdk::TextToSpeech error: Post "))
      << records[4];
  records.pop_back();
  EXPECT_EQ(records, (std::vector<std::string>{
                         Info("tts content: hello"), Info("tts content: hello"),
                         Info("tts cache hit: hello"), Info("tts content: new text")}));

  // A process started while the cloud is away holds no token and fetches none for a hit.
  Speakd second = Start(cache_dir, "b");
  EXPECT_EQ(Speak(second, "hello"), "200 ok");
  EXPECT_EQ(Records(ReadFile(dir / "b.stderr")),
            (std::vector<std::string>{Info("tts content: hello"), Info("tts cache hit: hello")}));

  // The player got the same bytes from the cloud and from the cache, each in its own /tmp file.
  EXPECT_EQ(Played(), std::vector<std::string>(3, AudioFor("hello")));
}

// The voice shapes the audio, so it shapes the key: the same text in another voice is a miss, and
// a hit only for the voice it was made in, whether that came from a query parameter or a setting.
TEST_F(CacheE2eTest, EachVoiceOfATextHasItsOwnEntry) {
  const auto ask = [](const Speakd& s, const std::string& target) {
    auto c = HttpConnection::Connect(s.port);
    if (!c) return c.error();
    auto r = c->Get(target, kAnswerWait);
    return r ? std::to_string(r->status) + " " + r->body : r.error();
  };
  Speakd s = Start(cache_dir);
  EXPECT_EQ(ask(s, "/?q=hello"), "200 ok");
  EXPECT_EQ(ask(s, "/?q=hello&spd=7"), "200 ok");
  EXPECT_EQ(ask(s, "/?q=hello&spd=7"), "200 ok");
  EXPECT_EQ(ask(s, "/?q=hello&spd=5"), "200 ok");  // the default speed, given: the same audio
  EXPECT_EQ(Syntheses(), 2u);
  const auto entries = Names(cache_dir);
  EXPECT_EQ(entries.size(), 2u);
  EXPECT_TRUE(entries.contains(CacheKey(SynthesisFields("hello", {})).value() + ".phrase"));

  // A service whose own voice is that speed finds the entry the parameter made.
  Speakd slow = Start(cache_dir, "b", std::nullopt, {{"SPEAKD_SPEED", "7"}});
  EXPECT_EQ(ask(slow, "/?q=hello"), "200 ok");
  EXPECT_EQ(Syntheses(), 2u);
  EXPECT_EQ(Records(ReadFile(dir / "b.stderr")),
            (std::vector<std::string>{Info("tts content: hello"), Info("tts cache hit: hello")}));
}

// The length rule comes first: a text the library refuses is refused even if the cache held it.
TEST_F(CacheE2eTest, ATextTooLongIsRefusedEvenWhenCached) {
  const std::string text(speechsdk::protocol::kMaxTextBytes, 'a');
  auto cache = PhraseCache::Open(cache_dir, kDefaultCacheMax);
  ASSERT_TRUE(cache.has_value()) << cache.error();
  ASSERT_TRUE(cache->Store(CacheKey(SynthesisFields(text, {})).value(), AudioFor("long")).has_value());

  Speakd s = Start(cache_dir);
  EXPECT_EQ(Speak(s, text), "500 The input string is too long\n");
  EXPECT_EQ(Syntheses(), 0u);
  EXPECT_EQ(Played(), std::vector<std::string>{});
}

TEST_F(CacheE2eTest, WithoutTheSettingNothingIsKept) {
  Speakd s = Start("");
  EXPECT_EQ(Speak(s, "hello"), "200 ok");
  EXPECT_EQ(Speak(s, "hello"), "200 ok");
  EXPECT_EQ(Syntheses(), 2u);
  EXPECT_EQ(Records(ReadFile(dir / "a.stderr")),
            std::vector<std::string>(2, Info("tts content: hello")));
  EXPECT_EQ(Names(dir / "work"), std::set<std::string>{});
  EXPECT_EQ(Names(dir.Path()),
            (std::set<std::string>{"a.stderr", "a.stdout", "bin", "ca.pem", "player", "work"}));
}

TEST_F(CacheE2eTest, ADamagedEntryIsSynthesisedAgain) {
  Speakd s = Start(cache_dir);
  EXPECT_EQ(Speak(s, "hello"), "200 ok");
  const std::string entry = EntryPath("hello");
  std::string bytes = ReadFile(entry);
  ASSERT_FALSE(bytes.empty());
  bytes.back() ^= 0x20;
  WriteFile(entry, bytes);

  EXPECT_EQ(Speak(s, "hello"), "200 ok");  // a miss: synthesised and stored again
  EXPECT_EQ(Syntheses(), 2u);
  EXPECT_EQ(Cached("hello"), AudioFor("hello"));
  StopCloud();
  EXPECT_EQ(Speak(s, "hello"), "200 ok");
  EXPECT_EQ(Records(ReadFile(dir / "a.stderr")),
            (std::vector<std::string>{Info("tts content: hello"), Info("tts content: hello"),
                                      Info("tts content: hello"), Info("tts cache hit: hello")}));
  EXPECT_EQ(Played(), std::vector<std::string>(3, AudioFor("hello")));  // never the damaged bytes
}

// Silence is no success: an audio answer without a byte of audio fails the text and is not kept,
// and an empty entry already in the directory (as stored before such answers were refused) is a
// miss that goes.
TEST_F(CacheE2eTest, EmptyAudioIsAFailureAndNeverPlayedFromTheCache) {
  cloud->On(speechsdk::protocol::kSynthesisPath, [](const FakeRequest& r) {
    const std::string text = Tex(r);
    return FakeAnswer{.content_type = "audio/mp3", .body = text == "quiet" ? "" : AudioFor(text)};
  });
  fs::create_directory(cache_dir);
  const std::string no_audio = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  WriteFile(EntryPath("stale"), "speakd-phrase 1 0 " + no_audio + "\n");

  Speakd s = Start(cache_dir);
  EXPECT_EQ(Speak(s, "quiet"), "500 empty audio\n");
  EXPECT_EQ(Speak(s, "quiet"), "500 empty audio\n");  // asked of the cloud again: nothing kept
  EXPECT_FALSE(Exists(EntryPath("quiet")));
  EXPECT_EQ(Speak(s, "stale"), "200 ok");
  EXPECT_EQ(Syntheses(), 3u);
  EXPECT_EQ(Cached("stale"), AudioFor("stale"));  // the empty entry replaced by the real one
  EXPECT_EQ(Names(cache_dir),
            std::set<std::string>{fs::path(EntryPath("stale")).filename().string()});
  const std::string failed =
      "level=error msg=\"sdk::TextToSpeech error: empty audio content: quiet\"";
  EXPECT_EQ(
      Records(ReadFile(dir / "a.stderr")),
      (std::vector<std::string>{Info("tts content: quiet"), failed, Info("tts content: quiet"),
                                failed, Info("tts content: stale")}));
  EXPECT_EQ(Played(), std::vector<std::string>{AudioFor("stale")});  // never an empty file
}

// A cache that cannot keep an entry costs one error record; the text is still spoken.
TEST_F(CacheE2eTest, AnEntryThatCannotBeStoredIsLoggedAndTheTextStillPlayed) {
  Speakd s = Start(cache_dir);
  fs::remove(cache_dir);  // gone after the start-up check (root may write anywhere else)
  EXPECT_EQ(Speak(s, "hello"), "200 ok");
  EXPECT_EQ(Speak(s, "hello"), "200 ok");
  EXPECT_EQ(Syntheses(), 2u);
  const std::string error = "level=error msg=\"tts cache store error: cannot write in " +
                            cache_dir + ": no such file or directory\"";
  EXPECT_EQ(Records(ReadFile(dir / "a.stderr")),
            (std::vector<std::string>{Info("tts content: hello"), error, Info("tts content: hello"),
                                      error}));
  EXPECT_EQ(Played(), std::vector<std::string>(2, AudioFor("hello")));
  EXPECT_FALSE(Exists(cache_dir));
}

TEST_F(CacheE2eTest, TheLeastRecentlyUsedEntryMakesRoom) {
  {
    Speakd sizing = Start(cache_dir);
    EXPECT_EQ(Speak(sizing, "aa"), "200 ok");
  }
  // Texts of one length make entries of one size: the cap holds two and a half.
  const auto entry_size = fs::file_size(EntryPath("aa"));
  Speakd s = Start(cache_dir, "b", entry_size * 5 / 2);
  EXPECT_EQ(Speak(s, "bb"), "200 ok");
  EXPECT_EQ(Speak(s, "aa"), "200 ok");  // a hit: aa is now more recent than bb
  EXPECT_EQ(Speak(s, "cc"), "200 ok");  // bb makes room
  EXPECT_EQ(Syntheses(), 3u);
  EXPECT_TRUE(Exists(EntryPath("aa")));
  EXPECT_FALSE(Exists(EntryPath("bb")));
  EXPECT_TRUE(Exists(EntryPath("cc")));

  StopCloud();
  EXPECT_EQ(Speak(s, "cc"), "200 ok");
  EXPECT_EQ(Speak(s, "aa"), "200 ok");
  EXPECT_TRUE(Speak(s, "bb").starts_with("500 "));
}

TEST_F(CacheE2eTest, CallersOfOneNewTextAtOnceAllGetItAndLeaveOneWholeEntry) {
  WriteFile(dir / "player/control", "sleep 50\n");  // so that the callers queue on the lock
  Speakd s = Start(cache_dir);
  constexpr int kCallers = 4;
  std::vector<HttpConnection> callers;
  for (int i = 0; i < kCallers; ++i) {
    auto c = HttpConnection::Connect(s.port);
    ASSERT_TRUE(c.has_value()) << c.error();
    ASSERT_TRUE(c->SendGet("/?q=together"));
    callers.push_back(std::move(*c));
  }
  for (auto& c : callers) {
    auto r = c.Receive(kAnswerWait);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->body, "ok");
  }
  EXPECT_GE(Syntheses(), 1u);
  EXPECT_LE(Syntheses(), static_cast<std::size_t>(kCallers));
  EXPECT_EQ(Played(), std::vector<std::string>(kCallers, AudioFor("together")));
  EXPECT_EQ(Names(cache_dir),
            std::set<std::string>{fs::path(EntryPath("together")).filename().string()});
  EXPECT_EQ(Cached("together"), AudioFor("together"));
}

TEST_F(CacheE2eTest, TwoProcessesShareOneDirectory) {
  Speakd a = Start(cache_dir, "a");
  Speakd b = Start(cache_dir, "b");
  const std::vector<std::string> texts = {"one", "two", "three"};
  // Every text twice to each process, all at once.
  std::vector<std::string> answers(texts.size() * 4);
  std::vector<std::thread> callers;
  for (std::size_t i = 0; i < answers.size(); ++i) {
    callers.emplace_back(
        [&, i] { answers[i] = Speak(i % 2 == 0 ? a : b, texts[(i / 2) % texts.size()]); });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(answers, std::vector<std::string>(answers.size(), "200 ok"));
  EXPECT_GE(Syntheses(), texts.size());

  // Every file played was one text's whole audio, each text as often as it was asked for.
  std::multiset<std::string> expected;
  for (std::size_t i = 0; i < answers.size(); ++i) expected.insert(AudioFor(texts[(i / 2) % 3]));
  const auto played = Played();
  EXPECT_EQ(std::multiset<std::string>(played.begin(), played.end()), expected);

  std::set<std::string> entries;
  for (const auto& text : texts) {
    EXPECT_EQ(Cached(text), AudioFor(text)) << text;
    entries.insert(fs::path(EntryPath(text)).filename().string());
  }
  EXPECT_EQ(Names(cache_dir), entries);  // no temporary left behind

  StopCloud();
  for (const auto& text : texts) {
    EXPECT_EQ(Speak(a, text), "200 ok");
    EXPECT_EQ(Speak(b, text), "200 ok");
  }
}

TEST_F(CacheE2eTest, AnUnusableSettingStopsTheStart) {
  WriteFile(dir / "file", "x");
  const struct {
    std::map<std::string, std::string> env;
    std::string record;
  } cases[] = {
      {{{"SPEAKD_CACHE_DIR", dir / "no/such"}},
       "bad setting: SPEAKD_CACHE_DIR: cannot create " + (dir / "no/such") +
           ": no such file or directory"},
      {{{"SPEAKD_CACHE_DIR", dir / "file"}},
       "bad setting: SPEAKD_CACHE_DIR: " + (dir / "file") + ": not a directory"},
      {{{"SPEAKD_CACHE_DIR", dir / "cache"}, {"SPEAKD_CACHE_MAX", "64X"}},
       "bad setting: SPEAKD_CACHE_MAX: unknown suffix (K, M or G)"},
      {{{"SPEAKD_CACHE_MAX", "0"}}, "bad setting: SPEAKD_CACHE_MAX: must be more than 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record);
    ProcessOptions o;
    o.binary = SPEAKD_BINARY;
    o.emulator = SPEAKD_EMULATOR;
    o.args = {"-addr", "127.0.0.1:" + std::to_string(FreePort())};
    o.stderr_path = dir / "start.stderr";
    o.env = c.env;
    o.env["TZ"] = "UTC";
    const auto record = FailedStartRecord(o);
    ASSERT_TRUE(record.has_value()) << record.error();
    EXPECT_EQ(*record, "level=fatal msg=\"" + c.record + "\"");
  }
  EXPECT_FALSE(Exists(dir / "cache"));
}

}  // namespace
}  // namespace speakd::e2e
