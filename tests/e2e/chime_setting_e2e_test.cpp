// SPEAKD_CHIME at start-up: a chime the player could not play stops the start with its reason.
#include <sys/stat.h>

#include <map>
#include <string>

#include <gtest/gtest.h>

#include "harness.h"

namespace speakd::e2e {
namespace {

// Starts speakd once for each unusable chime path, one missing and one a directory, and compares
// the fatal record it leaves with the exact text expected, so each cause must keep its own
// wording.
TEST(ChimeSettingE2eTest, AChimeThatCannotBePlayedStopsTheStart) {
  const auto made = TempDir::Make("speakd-chime-setting");
  ASSERT_TRUE(made.has_value());
  const TempDir& dir = *made;
  // Named like a sound file, so that only its being a directory can get it refused.
  ASSERT_EQ(::mkdir((dir / "dir.wav").c_str(), 0700), 0);
  // The / binds tighter than +, so each path is joined before the message is put together around
  // it.
  const std::pair<std::string, std::string> cases[] = {
      {dir / "missing.wav",
       "bad setting: SPEAKD_CHIME: open " + dir / "missing.wav" + ": no such file or directory"},
      {dir / "dir.wav", "bad setting: SPEAKD_CHIME: " + dir / "dir.wav" + ": not a regular file"},
  };
  for (const auto& [chime, fatal] : cases) {
    SCOPED_TRACE(chime);
    ProcessOptions o;
    o.binary = SPEAKD_BINARY;
    o.emulator = SPEAKD_EMULATOR;
    o.args = {"-addr", "127.0.0.1:" + std::to_string(FreePort())};
    o.stderr_path = dir / "start.stderr";
    o.env = {{"SPEAKD_CHIME", chime}, {"TZ", "UTC"}};
    const auto record = FailedStartRecord(o);
    ASSERT_TRUE(record.has_value()) << record.error();
    EXPECT_EQ(*record, "level=fatal msg=\"" + fatal + "\"");
  }
}

}  // namespace
}  // namespace speakd::e2e
