/*
 * Writes real files into a directory made for each test and checks their name, mode and content,
 * the error texts and the cleanup. The failing write runs in a child process.
 */
#include "audio_file.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

namespace speakd {
namespace {

namespace fs = std::filesystem;

class AudioFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X's in place, so this must be a writable array and not a pointer to a
    // literal.
    char tmpl[] = "/tmp/speakd-audio-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override { fs::remove_all(dir); }
  std::string dir;
};

TEST_F(AudioFileTest, WritesAFreshPrivateFile) {
  // With no umask bits in the way, the mode read back is exactly the one passed to open.
  const mode_t old_mask = umask(0);
  const auto path = WriteAudioFile("ID3 audio", dir);
  umask(old_mask);
  ASSERT_TRUE(path.has_value()) << path.error().text;
  EXPECT_TRUE(std::regex_match(*path, std::regex(dir + "/[0-9a-f]{32}\\.mp3")));
  struct stat st {};
  ASSERT_EQ(stat(path->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  std::ifstream in(*path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  EXPECT_EQ(content.str(), "ID3 audio");

  // Empty audio is no error: the write loop never runs and an empty file remains.
  const auto second = WriteAudioFile("", dir);
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(*second, *path);
  RemovePath(*path);
  EXPECT_FALSE(fs::exists(*path));
}

TEST_F(AudioFileTest, OpenFailuresNameThePath) {
  const auto missing = WriteAudioFile("x", dir + "/missing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text, "open " + missing.error().path + ": no such file or directory");
  EXPECT_TRUE(missing.error().path.starts_with(dir + "/missing/"));
}

TEST_F(AudioFileTest, AFailedWriteRemovesThePartialFile) {
  // A file-size limit makes the write fail as a full disk would.
  const auto fill_past_the_limit = [this] {
    // By default SIGXFSZ would kill the process; when it is ignored, write fails with EFBIG
    // instead.
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{4, 4};
    // Of the 20 bytes the first write stores 4 and the next one fails, so a partial file really
    // exists to be removed.
    setrlimit(RLIMIT_FSIZE, &limit);
    const auto r = WriteAudioFile("more than four bytes", dir);
    const bool ok = !r.has_value() &&
                    r.error().text == "write " + r.error().path + ": file too large" &&
                    !fs::exists(r.error().path);
    std::_Exit(ok ? 0 : 1);
  };
  // The statement runs in a child process, so the size limit and the ignored signal do not reach
  // the other tests.
  EXPECT_EXIT(fill_past_the_limit(), ::testing::ExitedWithCode(0), "");
}

TEST_F(AudioFileTest, RemovePathTakesDirectoriesToo) {
  const std::string sub = dir + "/x.mp3";
  ASSERT_TRUE(fs::create_directory(sub));
  RemovePath(sub);
  EXPECT_FALSE(fs::exists(sub));
  RemovePath(sub);  // already gone: ignored
}

}  // namespace
}  // namespace speakd
