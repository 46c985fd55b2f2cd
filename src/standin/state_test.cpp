/*
 * Runs the state directory code against real files in a temporary directory. The first test takes
 * one directory through a sequence in which each step builds on the files the previous one left:
 * made, reused, then remade after damage and after a loss. The second covers paths that cannot be
 * used.
 */
#include "standin/state.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "util/file.h"
#include "util/temp_dir.h"

namespace speakd::standin {
namespace {

namespace fs = std::filesystem;

std::string Slurp(const fs::path& path) { return util::ReadFile(path).value_or(""); }

// The mask drops the file type bits, leaving 0700 for a private directory; a failed stat gives 0,
// which matches none of the expected modes.
mode_t Mode(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

class StateDirectoryTest : public ::testing::Test {
 protected:
  const util::TempDir root_ = util::TempDir::Make("standin-state").value();
};

TEST_F(StateDirectoryTest, MadeOnceKeptThenRemadeWhenBroken) {
  // The parent "a" does not exist yet, so the call has to create both levels.
  const fs::path dir = root_ / "a/state";
  const auto first = PrepareStateDirectory(dir);
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(first->ca_file, (dir / "ca.pem").string());
  EXPECT_EQ(Mode(dir), 0700u);
  EXPECT_EQ(Mode(dir / "server.key"), 0600u);
  EXPECT_EQ(Slurp(dir / "server.key"), first->identity.key_pem);
  EXPECT_EQ(Slurp(dir / "server.pem"), first->identity.cert_chain_pem);
  EXPECT_TRUE(Slurp(dir / "ca.pem").starts_with("-----BEGIN CERTIFICATE-----"));
  EXPECT_FALSE(fs::exists(dir / "server.key.new"));

  // An unchanged key shows that the stored set was reused, as a new set would bring a new key.
  const auto again = PrepareStateDirectory(dir);
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(again->identity.key_pem, first->identity.key_pem);

  // A key that does not belong to the certificate (a start stopped half-way) is made anew.
  std::ofstream(dir / "server.key") << "not a key";
  const auto remade = PrepareStateDirectory(dir);
  ASSERT_TRUE(remade.has_value()) << remade.error();
  EXPECT_NE(remade->identity.key_pem, first->identity.key_pem);
  EXPECT_NE(Slurp(dir / "ca.pem"), Slurp(dir / "server.pem"));
  EXPECT_EQ(Slurp(dir / "server.key"), remade->identity.key_pem);

  // The key and certificate left behind still match, so the missing CA file alone forces the new
  // set.
  fs::remove(dir / "ca.pem");
  const auto without_ca = PrepareStateDirectory(dir);
  ASSERT_TRUE(without_ca.has_value());
  EXPECT_NE(without_ca->identity.key_pem, remade->identity.key_pem);
}

TEST_F(StateDirectoryTest, Failures) {
  std::ofstream(root_ / "file") << "x";
  // A regular file stands where the directory should be, so creating the directory fails.
  EXPECT_FALSE(PrepareStateDirectory(root_ / "file").has_value());
  // Both files are missing, and the message names the certificate because it is read first.
  EXPECT_EQ(LoadGivenCertificate(root_ / "none.pem", root_ / "none.key").error(),
            "cannot read " + root_ / "none.pem");
}

}  // namespace
}  // namespace speakd::standin
