/*
 * Exercises WriteAudioFile and RemovePath on real files in a temporary directory. Name sources
 * made by the tests force clashes and failures, and the path and text of the error show which step
 * gave up. The failing write runs in a child process, because the limit that causes it holds for a
 * whole process.
 */
#include "speaker/audio_file.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <vector>

#include "support/pattern.h"
#include "util/file.h"
#include "util/temp_dir.h"

namespace speakd {
namespace {

namespace fs = std::filesystem;
using testing::FullMatch;

class AudioFileTest : public ::testing::Test {
 protected:
  const util::TempDir dir = util::TempDir::Make("speakd-audio-test").value();
};

TEST_F(AudioFileTest, WritesAFreshPrivateFile) {
  // With no mask the file shows the very mode that open asked for; a mask of 077 would make even
  // 0666 look like 0600. The old mask is restored before an assertion can leave the test.
  const mode_t old_mask = umask(0);
  const auto path = WriteAudioFile("ID3 audio", dir.Path());
  umask(old_mask);
  ASSERT_TRUE(path.has_value()) << path.error().text;
  EXPECT_TRUE(FullMatch(*path, dir / "[0-9a-f]{32}\\.mp3"));
  struct stat st {};
  ASSERT_EQ(stat(path->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(util::ReadFile(*path), "ID3 audio");

  // Empty audio still makes a file, under a name of its own.
  const auto second = WriteAudioFile("", dir.Path());
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(*second, *path);
  RemovePath(*path);
  EXPECT_FALSE(fs::exists(*path));
}

// The names come from the test: a regular file and a link are planted at the first two, and the
// write must take the third, leaving both as they were and never writing through the link.
TEST_F(AudioFileTest, ATakenNameIsNeverWrittenIntoOrThrough) {
  std::ofstream(dir / "planted-file.mp3") << "someone else's";
  fs::create_symlink(dir / "target", dir / "planted-link.mp3");
  std::vector<std::string> offered;
  const NameSource names = [&offered]() -> std::expected<std::string, std::string> {
    static const char* const kNames[] = {"planted-file", "planted-link", "fresh"};
    // The index is the number of names offered so far: the calls get 0, 1, 2, and any further call
    // would get "fresh" again.
    return offered.emplace_back(kNames[std::min<std::size_t>(offered.size(), 2)]);
  };

  const auto path = WriteAudioFile("ID3 audio", dir.Path(), names);
  ASSERT_TRUE(path.has_value()) << path.error().text;
  EXPECT_EQ(*path, dir / "fresh.mp3");
  EXPECT_EQ(offered.size(), 3u);
  EXPECT_EQ(util::ReadFile(*path), "ID3 audio");
  EXPECT_EQ(util::ReadFile(dir / "planted-file.mp3"), "someone else's");
  // The link points at nothing, so an open that followed it would have created the target.
  EXPECT_FALSE(fs::exists(dir / "target"));
  EXPECT_TRUE(fs::is_symlink(dir / "planted-link.mp3"));

  // Sixteen taken names in a row give up with the last one.
  const NameSource taken = []() -> std::expected<std::string, std::string> {
    return "planted-file";
  };
  // Each try meets the same existing file, and the error carries the reason of the last open.
  const auto refused = WriteAudioFile("x", dir.Path(), taken);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text, "open " + dir / "planted-file.mp3" + ": file exists");

  const NameSource broken = []() -> std::expected<std::string, std::string> {
    return std::unexpected("random source failed");
  };
  // A failing name source ends the write before any open, and its text is passed on unchanged.
  EXPECT_EQ(WriteAudioFile("x", dir.Path(), broken).error().text, "random source failed");
}

TEST_F(AudioFileTest, OpenFailuresNameThePath) {
  // A missing directory is not a name clash, so the first open ends the tries. The name is random,
  // hence the expected text is built from the path in the error.
  const auto missing = WriteAudioFile("x", dir / "missing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text, "open " + missing.error().path + ": no such file or directory");
  EXPECT_TRUE(missing.error().path.starts_with(dir / "missing/"));
}

TEST_F(AudioFileTest, AFailedWriteRemovesThePartialFile) {
  // A file-size limit makes the write fail as a full disk would.
  const auto fill_past_the_limit = [this] {
    // By default SIGXFSZ kills the process; ignored, it lets the write fail with an error instead.
    std::signal(SIGXFSZ, SIG_IGN);
    // The 20 bytes of audio do not fit into 4, so a partly written file can be left for
    // WriteAudioFile to remove.
    const rlimit limit{4, 4};
    setrlimit(RLIMIT_FSIZE, &limit);
    const auto r = WriteAudioFile("more than four bytes", dir.Path());
    const bool ok = !r.has_value() &&
                    r.error().text == "write " + r.error().path + ": file too large" &&
                    !fs::exists(r.error().path);
    // Ends the child at once, without exit handlers or destructors; the exit status carries the
    // verdict to the parent.
    std::_Exit(ok ? 0 : 1);
  };
  // The statement runs in a child process, so neither the limit nor the ignored signal reaches the
  // other tests.
  EXPECT_EXIT(fill_past_the_limit(), ::testing::ExitedWithCode(0), "");
}

TEST_F(AudioFileTest, RemovePathTakesDirectoriesToo) {
  const std::string sub = dir / "x.mp3";
  ASSERT_TRUE(fs::create_directory(sub));
  // unlink refuses a directory, so the rmdir after it does the work; that takes only an empty one.
  RemovePath(sub);
  EXPECT_FALSE(fs::exists(sub));
  RemovePath(sub);  // already gone: ignored
}

}  // namespace
}  // namespace speakd
