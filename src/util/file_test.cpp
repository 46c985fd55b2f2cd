/*
 * Checks file reading, temporary directories and program lookup against the real file system. Each
 * test works in a TempDir of its own, which removes its content when it goes out of scope.
 * Expected failures are compared as errno values, or as nullopt for the lookup.
 */
#include "util/file.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "util/path.h"
#include "util/temp_dir.h"

namespace speakd::util {
namespace {

TEST(ReadFileTest, WholeContentOrTheErrno) {
  const auto made = TempDir::Make("speakd-read-file");
  ASSERT_TRUE(made.has_value()) << made.error();
  const std::string& dir = made->Path();
  // Larger than one read, with every byte value in it.
  std::string content;
  // As 7 is odd, the products run through all 256 byte values in every 256 steps; i = 37 gives
  // 259, which is stored as 3.
  for (int i = 0; i < 40000; ++i) content += static_cast<char>(i * 7);
  std::ofstream(dir + "/f", std::ios::binary) << content;
  std::ofstream(dir + "/empty", std::ios::binary);

  EXPECT_EQ(ReadFile(dir + "/f"), content);
  EXPECT_EQ(ReadFile(dir + "/empty"), "");
  EXPECT_EQ(ReadFile(dir + "/missing"), std::unexpected(ENOENT));
  // A directory can be opened for reading on Linux, and it is the read that fails with EISDIR.
  EXPECT_EQ(ReadFile(dir), std::unexpected(EISDIR));
}

TEST(TempDirTest, MadeFreshPrivateAndRemovedWithItsContent) {
  std::string path;
  {
    auto made = TempDir::Make("speakd-temp-dir");
    ASSERT_TRUE(made.has_value()) << made.error();
    TempDir dir = std::move(*made);
    // The path is copied out so that it can still be checked after the block has destroyed its
    // owner.
    path = dir.Path();
    EXPECT_TRUE(path.starts_with("/tmp/speakd-temp-dir-")) << path;
    EXPECT_EQ(std::filesystem::status(path).permissions(), std::filesystem::perms::owner_all);
    std::filesystem::create_directory(dir / "sub");
    std::ofstream(dir / "sub/f") << "x";

    TempDir other = std::move(dir);
    // The moved-from object holds no path, which leaves other as the one owner that removes the
    // directory.
    EXPECT_EQ(dir.Path(), "");
    EXPECT_EQ(other.Path(), path);
    // The same prefix must give a different name while the first directory still exists.
    EXPECT_NE(TempDir::Make("speakd-temp-dir")->Path(), path);
  }
  EXPECT_FALSE(std::filesystem::exists(path));
  // The slashes put the new directory under a parent that does not exist, hence ENOENT.
  EXPECT_EQ(TempDir::Make("no/such/dir").error(), ENOENT);
}

TEST(FindInPathTest, FirstExecutableFileOfTheList) {
  auto made = TempDir::Make("speakd-find-in-path");
  ASSERT_TRUE(made.has_value()) << made.error();
  const TempDir& dir = *made;
  std::ofstream(dir / "plain") << "x";
  std::ofstream(dir / "tool") << "x";
  // The add option keeps the read and write bits and sets only the owner's execute bit.
  std::filesystem::permissions(dir / "tool", std::filesystem::perms::owner_exec,
                               std::filesystem::perm_options::add);
  std::filesystem::create_directory(dir / "sub");
  // With all permission bits set, being a directory is the one thing that rules "sub" out.
  std::filesystem::permissions(dir / "sub", std::filesystem::perms::all);
  // The first entry does not exist, so the lookup has to go on to the second; a later check
  // reverses the order.
  const std::string list = "/no/such/dir:" + dir.Path();

  EXPECT_EQ(FindInPath("tool", list.c_str()), dir / "tool");
  EXPECT_EQ(FindInPath("plain", list.c_str()), std::nullopt);  // no execute bit
  EXPECT_EQ(FindInPath("sub", list.c_str()), std::nullopt);    // a directory
  EXPECT_EQ(FindInPath("missing", list.c_str()), std::nullopt);
  EXPECT_EQ(FindInPath("tool", (dir.Path() + ":/no/such/dir").c_str()), dir / "tool");
  EXPECT_EQ(FindInPath("tool", ""), std::nullopt);
  // A null list is what getenv returns when PATH is unset.
  EXPECT_EQ(FindInPath("tool", nullptr), std::nullopt);
}

}  // namespace
}  // namespace speakd::util
