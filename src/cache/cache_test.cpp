#include "cache/cache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>

#include "support/pattern.h"
#include "util/file.h"
#include "util/temp_dir.h"

namespace speakd {
namespace {

namespace fs = std::filesystem;
using speechsdk::voice::TTSParams;
using testing::FullMatch;

std::string KeyOf(const TTSParams& p) {
  auto key = CacheKey(p);
  EXPECT_TRUE(key.has_value()) << key.error();
  return key.value_or("");
}

TTSParams Params(std::string text) {
  TTSParams p;
  p.Text = std::move(text);
  return p;
}

TEST(CacheKey, EveryFieldThatShapesTheAudioCountsAndNoOther) {
  const TTSParams base = Params("hello");
  const std::string base_key = KeyOf(base);
  EXPECT_TRUE(FullMatch(base_key, "[0-9a-f]{64}")) << base_key;

  const struct {
    const char* name;
    void (*edit)(TTSParams&);
  } changes[] = {
      {"text", [](TTSParams& p) { p.Text = "hello!"; }},
      {"empty text", [](TTSParams& p) { p.Text = ""; }},
      {"language", [](TTSParams& p) { p.Language = "en"; }},
      {"client type", [](TTSParams& p) { p.ClientType = 2; }},
      {"speed", [](TTSParams& p) { p.Speed = 6; }},
      {"pitch", [](TTSParams& p) { p.Pitch = 6; }},
      {"volume", [](TTSParams& p) { p.Volume = 6; }},
      {"person", [](TTSParams& p) { p.Person = 4; }},
      // Moving bytes between the two texts must not give the same encoding.
      {"language takes the text's first byte",
       [](TTSParams& p) { p.Language = "zhh", p.Text = "ello"; }},
      {"text looks like another field", [](TTSParams& p) { p.Text = "hello\nspd=6\n"; }},
  };
  std::set<std::string> keys = {base_key};
  for (const auto& change : changes) {
    TTSParams p = base;
    change.edit(p);
    EXPECT_TRUE(keys.insert(KeyOf(p)).second) << change.name;
  }

  TTSParams other_device = base;
  other_device.Token = "another-token";
  other_device.Cuid = "02:42:ac:11:00:02";
  EXPECT_EQ(KeyOf(other_device), base_key);
}

TEST(CacheKey, TextsKeyAsTheLibraryRepairsThem) {
  TTSParams broken = Params(
      "a\xff"
      "b");
  broken.Language = "z\xc3";
  TTSParams repaired = Params(
      "a\xEF\xBF\xBD"
      "b");
  repaired.Language = "z\xEF\xBF\xBD";
  EXPECT_EQ(KeyOf(broken), KeyOf(repaired));
}

// Keys computed by the cache of earlier versions: a cache directory filled by them keeps its
// entries only while these stay the same.
TEST(CacheKey, KeysOfEarlierVersionsStayTheSame) {
  const struct {
    const char* name;
    std::string text;
    std::int32_t per, spd, pit, vol;
    const char* key;
  } cases[] = {
      {"the defaults", "hello", 0, 5, 5, 5,
       "dc273e2b86ceb58339c95f8df1c11c56a3d2cabd9822101e97a05f1bb3f1d081"},
      {"a speaker and a speed", "hello", 4, 7, 5, 5,
       "5edae77b8aa57e6943c54ebd036b36bae548f33f560a6f3886b6713b4a9a3997"},
      {"every voice field", "你好，世界", 106, 0, 15, 9,
       "74c0f8e44ff405aa9aefa1ce549c6f38aae08ad43453592115ae76e2220085fe"},
      {"a text that is not UTF-8", "a\xff" "b", 0, 5, 5, 5,
       "c9547e242f24f7099a510df5b07eca7a07d9cf6f0083f556506423fc21ae42d7"},
      {"an empty text", "", 0, 5, 5, 5,
       "4cce9f41212b9c5c97e63f571ebbb6d0dc24f3c995130c558a254f034408a999"},
  };
  for (const auto& c : cases) {
    TTSParams p = Params(c.text);
    p.Person = c.per, p.Speed = c.spd, p.Pitch = c.pit, p.Volume = c.vol;
    EXPECT_EQ(KeyOf(p), c.key) << c.name;
  }
}

TEST(ParseByteSize, GoodAndBadValues) {
  const std::pair<const char*, std::uint64_t> good[] = {
      {"1", 1},
      {"1000", 1000},
      {"1K", 1024},
      {"3k", 3072},
      {"64M", 64ull << 20},
      {"2m", 2ull << 20},
      {"1G", 1ull << 30},
      {"5g", 5ull << 30},
      {"007", 7},
      {"18446744073709551615", ~std::uint64_t{0}},
      {"17179869183G", 17179869183ull << 30},
  };
  for (const auto& [text, value] : good) {
    const auto parsed = ParseByteSize(text);
    ASSERT_TRUE(parsed.has_value()) << text << ": " << parsed.error();
    EXPECT_EQ(*parsed, value) << text;
  }
  const std::pair<const char*, const char*> bad[] = {
      {"", "not a number"},
      {"M", "not a number"},
      {"abc", "not a number"},
      {"-1", "not a number"},
      {"+1", "not a number"},
      {" 1", "not a number"},
      {"0", "must be more than 0"},
      {"0K", "must be more than 0"},
      {"1 ", "unknown suffix (K, M or G)"},
      {"1KB", "unknown suffix (K, M or G)"},
      {"1T", "unknown suffix (K, M or G)"},
      {"1.5M", "unknown suffix (K, M or G)"},
      {"18446744073709551616", "too large"},
      {"17179869184G", "too large"},
      {"18014398509481984K", "too large"},
  };
  for (const auto& [text, error] : bad) {
    const auto parsed = ParseByteSize(text);
    ASSERT_FALSE(parsed.has_value()) << text;
    EXPECT_EQ(parsed.error(), error) << text;
  }
}

std::string Key(char c) { return std::string(64, c); }

mode_t Mode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

class PhraseCacheTest : public ::testing::Test {
 protected:
  PhraseCache OpenCache(std::uint64_t max = kDefaultCacheMax) {
    auto opened = PhraseCache::Open(dir / "cache", max);
    EXPECT_TRUE(opened.has_value()) << opened.error();
    return std::move(opened).value();
  }

  // The size of the entry file of audio, found in a cache of its own.
  std::uintmax_t EntrySize(std::string_view audio) const {
    auto scratch = PhraseCache::Open(dir / "scratch", kDefaultCacheMax);
    EXPECT_TRUE(scratch.has_value() && scratch->Store(Key('0'), audio).has_value());
    return fs::file_size(dir / ("scratch/" + Key('0') + ".phrase"));
  }

  // The names in the cache directory.
  std::set<std::string> Names() const {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir / "cache")) {
      names.insert(e.path().filename().string());
    }
    return names;
  }

  const util::TempDir dir = util::TempDir::Make("speakd-cache-test").value();
};

TEST_F(PhraseCacheTest, StoresAndFindsAudioInPrivateFiles) {
  const mode_t old_mask = ::umask(0);
  PhraseCache cache = OpenCache();
  ::umask(old_mask);
  EXPECT_EQ(Mode(dir / "cache"), 0700u);
  EXPECT_EQ(cache.Lookup(Key('a')), std::nullopt);

  const std::string audio("ID3\x03\0\nbytes\n", 13);
  ASSERT_TRUE(cache.Store(Key('a'), audio).has_value());
  EXPECT_EQ(Names(), std::set<std::string>{Key('a') + ".phrase"});  // no temporary left
  EXPECT_EQ(Mode(cache.PathOf(Key('a'))), 0600u);
  EXPECT_EQ(cache.Lookup(Key('a')), audio);
  EXPECT_EQ(cache.Lookup(Key('a')), audio);  // a hit keeps the entry
  EXPECT_EQ(cache.Lookup(Key('b')), std::nullopt);

  ASSERT_TRUE(cache.Store(Key('a'), "replaced").has_value());
  EXPECT_EQ(cache.Lookup(Key('a')), "replaced");
  // Empty audio is no phrase: not kept, and no error.
  ASSERT_TRUE(cache.Store(Key('b'), "").has_value());
  EXPECT_EQ(cache.Lookup(Key('b')), std::nullopt);
  EXPECT_EQ(Names(), std::set<std::string>{Key('a') + ".phrase"});

  // Another opening of the same directory (as after a restart) finds the entries.
  EXPECT_EQ(OpenCache().Lookup(Key('a')), "replaced");
}

TEST_F(PhraseCacheTest, ADamagedEntryIsAMissAndIsRemoved) {
  const struct {
    const char* name;
    std::string (*damage)(std::string entry);
  } cases[] = {
      {"truncated", [](std::string e) { return e.substr(0, e.size() - 1); }},
      {"one byte longer", [](std::string e) { return e + "x"; }},
      {"a flipped audio byte",
       [](std::string e) {
         e.back() ^= 0x01;
         return e;
       }},
      {"only the header", [](std::string e) { return e.substr(0, e.find('\n') + 1); }},
      {"empty", [](std::string) { return std::string(); }},
      {"bad magic", [](std::string e) { return e.replace(0, 6, "SPEAKD"); }},
      {"no newline", [](std::string) { return std::string(200, 'x'); }},
      // The audio and its checksum intact, the length beside them wrong.
      {"a length one more",
       [](std::string e) {
         const std::size_t end = e.find(' ', 16);
         return e.replace(16, end - 16, std::to_string(std::stoull(e.substr(16, end - 16)) + 1));
       }},
      {"a length one less",
       [](std::string e) {
         const std::size_t end = e.find(' ', 16);
         return e.replace(16, end - 16, std::to_string(std::stoull(e.substr(16, end - 16)) - 1));
       }},
      {"length and audio both cut",
       [](std::string e) {
         e.replace(16, e.find(' ', 16) - 16, "4");  // a length that matches the 4 bytes kept
         return e.substr(0, e.find('\n') + 5);
       }},
      // A whole, well-formed entry of no audio, as stored before empty answers were refused.
      {"empty audio",
       [](std::string) {
         return std::string(
             "speakd-phrase 1 0 "
             "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\n");
       }},
  };
  PhraseCache cache = OpenCache();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(cache.Store(Key('c'), "ID3 some audio").has_value());
    const std::string path = cache.PathOf(Key('c'));
    const std::string damaged = c.damage(util::ReadFile(path).value());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << damaged;
    EXPECT_EQ(cache.Lookup(Key('c')), std::nullopt);
    EXPECT_FALSE(fs::exists(path));
  }

  // Something that is not a file, or is larger than any entry could be, is no entry either.
  fs::create_symlink(dir / "elsewhere", dir / ("cache/" + Key('d') + ".phrase"));
  EXPECT_EQ(cache.Lookup(Key('d')), std::nullopt);
  PhraseCache small = OpenCache(64);
  std::ofstream(small.PathOf(Key('e'))) << std::string(65, 'x');
  EXPECT_EQ(small.Lookup(Key('e')), std::nullopt);
  EXPECT_TRUE(Names().empty());
}

TEST_F(PhraseCacheTest, EvictsTheLeastRecentlyUsedUntilTheRestFits) {
  // Five entries of one size; the cap holds three of them.
  const std::string audio(100, 'x');
  const auto entry_size = EntrySize(audio);

  PhraseCache cache = OpenCache(3 * entry_size);
  const auto present = [&] {
    std::string keys;
    for (const char k : std::string("abcde")) {
      if (fs::exists(cache.PathOf(Key(k)))) keys += k;
    }
    return keys;
  };
  for (const char k : std::string("abc")) ASSERT_TRUE(cache.Store(Key(k), audio).has_value());
  EXPECT_EQ(present(), "abc");
  ASSERT_TRUE(cache.Lookup(Key('a')).has_value());  // a is now more recent than b and c
  ASSERT_TRUE(cache.Store(Key('d'), audio).has_value());
  EXPECT_EQ(present(), "acd");
  ASSERT_TRUE(cache.Lookup(Key('c')).has_value());
  ASSERT_TRUE(cache.Store(Key('e'), audio).has_value());
  EXPECT_EQ(present(), "cde");

  // A larger entry pushes out as many as it needs, the newest one stays.
  ASSERT_TRUE(cache.Store(Key('a'), std::string(150, 'y')).has_value());
  EXPECT_EQ(present(), "ae");
}

// Entries whose times lie ahead of this machine's clock (set by another machine sharing the
// directory, or before the clock was put back) are older than none: the entry just stored stays.
TEST_F(PhraseCacheTest, TheEntryJustStoredStaysWhenOthersCarryLaterTimes) {
  const std::string audio(100, 'x');
  PhraseCache cache = OpenCache(2 * EntrySize(audio));
  for (const char k : std::string("ab")) {
    ASSERT_TRUE(cache.Store(Key(k), audio).has_value());
    const timespec hour_ahead[2] = {{::time(nullptr) + 3600, 0}, {::time(nullptr) + 3600, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, cache.PathOf(Key(k)).c_str(), hour_ahead, 0), 0);
  }
  ASSERT_TRUE(cache.Store(Key('c'), audio).has_value());
  EXPECT_EQ(cache.Lookup(Key('c')), audio);
  EXPECT_EQ(Names().size(), 2u);
}

// A restarted service (or another process) finds the entries already there and counts them.
TEST_F(PhraseCacheTest, EntriesFromEarlierOpeningsCountAgainstTheCap) {
  const std::string audio(100, 'x');
  {
    PhraseCache before = OpenCache();
    ASSERT_TRUE(before.Store(Key('a'), audio).has_value());
    ASSERT_TRUE(before.Store(Key('b'), audio).has_value());
  }
  PhraseCache cache = OpenCache(EntrySize(audio) * 5 / 2);
  ASSERT_TRUE(cache.Store(Key('c'), audio).has_value());
  EXPECT_EQ(Names(), (std::set<std::string>{Key('b') + ".phrase", Key('c') + ".phrase"}));
}

TEST_F(PhraseCacheTest, AudioLargerThanTheCapIsNotStored) {
  const std::string audio(100, 'x');
  const auto entry_size = EntrySize(audio);

  PhraseCache cache = OpenCache(entry_size);
  ASSERT_TRUE(cache.Store(Key('a'), audio).has_value());  // exactly the cap
  EXPECT_EQ(cache.Lookup(Key('a')), audio);
  EXPECT_TRUE(cache.Store(Key('b'), audio + "y").has_value());  // one byte more: not kept
  EXPECT_EQ(cache.Lookup(Key('b')), std::nullopt);
  EXPECT_EQ(cache.Lookup(Key('a')), audio);  // and nothing else was evicted for it
  EXPECT_EQ(Names(), std::set<std::string>{Key('a') + ".phrase"});
}

TEST_F(PhraseCacheTest, OpeningCleansOnlyStaleTemporaries) {
  fs::create_directory(dir / "cache");
  fs::permissions(dir / "cache", fs::perms::owner_all | fs::perms::group_read);
  const std::string stale = ".tmp-" + std::string(32, '1');
  const std::string fresh = ".tmp-" + std::string(32, '2');
  for (const std::string& name : {stale, fresh, std::string("notes.txt")}) {
    std::ofstream(dir / ("cache/" + name)) << "x";
  }
  const timespec hour_ago[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / ("cache/" + stale)).c_str(), hour_ago, 0), 0);

  OpenCache();
  // A young temporary may be another process's entry on its way in; other files are not ours.
  EXPECT_EQ(Names(), (std::set<std::string>{fresh, "notes.txt"}));
  EXPECT_EQ(Mode(dir / "cache"), 0740u);  // an existing directory keeps its mode
}

TEST_F(PhraseCacheTest, APathThatIsNoDirectoryIsRefused) {
  std::ofstream(dir / "file") << "x";
  const struct {
    std::string path;
    std::string error;
  } cases[] = {
      {dir / "missing/cache",
       "cannot create " + (dir / "missing/cache") + ": no such file or directory"},
      {dir / "file", dir / "file" + ": not a directory"},
      {dir / "dangling", dir / "dangling" + ": dangling symbolic link"},
      {dir / "to-file", dir / "to-file" + ": not a directory"},
  };
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  fs::create_symlink(dir / "file", dir / "to-file");
  for (const auto& c : cases) {
    const auto opened = PhraseCache::Open(c.path, kDefaultCacheMax);
    ASSERT_FALSE(opened.has_value()) << c.path;
    EXPECT_EQ(opened.error(), c.error);
  }
  EXPECT_FALSE(fs::exists(dir / "missing"));
  EXPECT_FALSE(fs::exists(dir / "nowhere"));  // a link is never followed to create its target
}

TEST_F(PhraseCacheTest, ADirectoryThatCannotBeWrittenIsRefused) {
  if (::geteuid() == 0) GTEST_SKIP() << "root may write in any directory";
  fs::create_directory(dir / "read-only");
  fs::permissions(dir / "read-only", fs::perms::owner_read | fs::perms::owner_exec);
  const auto opened = PhraseCache::Open(dir / "read-only", kDefaultCacheMax);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error(), "cannot write in " + (dir / "read-only") + ": permission denied");
  fs::permissions(dir / "read-only", fs::perms::owner_all);
}

}  // namespace
}  // namespace speakd
