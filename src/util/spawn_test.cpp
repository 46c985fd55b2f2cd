/*
 * Checks the file actions and attributes used to start child processes, by the errors they keep
 * and by what a real child receives. The signal test starts cat twice, has it write its own /proc
 * status into a scratch directory and reads the masks from there once the child has ended. It
 * changes this process's own signal state first, and puts it back before comparing the masks.
 */
#include "util/spawn.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/child.h"
#include "util/file.h"
#include "util/temp_dir.h"

extern char** environ;

namespace speakd::util {
namespace {

TEST(SpawnSetUpTest, TheFirstFailureIsKeptAndStopsTheCallsAfterIt) {
  SpawnFileActions files;
  EXPECT_EQ(files.Error(), 0);
  // A negative descriptor is refused while the action is being recorded, so no child is needed to
  // see EBADF.
  files.Dup2(-1, 2);
  files.CloseFrom(3);  // would succeed: it must not clear the failure before it
  EXPECT_EQ(files.Error(), EBADF);
  SpawnFileActions closes;
  closes.Close(-1);
  closes.Open(0, "/dev/null", O_RDONLY);
  EXPECT_EQ(closes.Error(), EBADF);
}

// The blocked and the ignored signals of a child started with attributes (none: inherited), as
// bit masks from its /proc status, written there through the file actions.
struct SignalMasks {
  std::uint64_t blocked = 0, ignored = 0;
};

SignalMasks ChildSignals(const SpawnAttributes* attributes) {
  const auto dir = TempDir::Make("speakd-spawn-test");
  if (!dir) {
    ADD_FAILURE() << "mkdtemp: " << dir.error();
    return {};
  }
  SpawnFileActions files;
  files.Chdir(dir->Path().c_str());
  files.Open(1, "status", O_WRONLY | O_CREAT | O_TRUNC, 0600);  // relative: after the chdir
  EXPECT_EQ(files.Error(), 0);
  std::string cat = "cat", status_file = "/proc/self/status";
  char* argv[] = {cat.data(), status_file.data(), nullptr};
  pid_t pid = -1;
  EXPECT_EQ(::posix_spawnp(&pid, argv[0], files.Get(), attributes ? attributes->Get() : nullptr,
                           argv, environ),
            0);
  Child child(pid);
  // The file is complete only once cat has exited, so the wait comes before the read.
  EXPECT_EQ(child.Wait(), 0);
  const auto text = ReadFile(*dir / "status");
  EXPECT_TRUE(text.has_value());
  SignalMasks masks;
  const auto field = [&text](std::string_view name) -> std::uint64_t {
    // The newline in front ties the name to a line start. For "SigBlk" the value begins 6 + 3
    // characters on, past the newline, colon and tab.
    const auto at = text ? text->find("\n" + std::string(name) + ":\t") : std::string::npos;
    // All ones makes the checks for cleared bits fail when the field is missing.
    if (at == std::string::npos) return ~std::uint64_t{0};
    return std::stoull(text->substr(at + name.size() + 3), nullptr, 16);
  };
  masks.blocked = field("SigBlk");
  masks.ignored = field("SigIgn");
  return masks;
}

TEST(SpawnSetUpTest, TheChildGetsTheSignalMaskAndTheDefaultsAsked) {
  // Signal n is bit n - 1: where SIGUSR1 is 10, this is 0x200.
  const std::uint64_t usr1 = std::uint64_t{1} << (SIGUSR1 - 1);
  const std::uint64_t usr2 = std::uint64_t{1} << (SIGUSR2 - 1);
  // This thread blocks SIGUSR1 and the process ignores SIGUSR2, for the test's length.
  sigset_t usr1_only, before_mask;
  sigemptyset(&usr1_only);
  sigaddset(&usr1_only, SIGUSR1);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &usr1_only, &before_mask), 0);
  struct sigaction ignore {
  }, before_action{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGUSR2, &ignore, &before_action), 0);

  const SignalMasks inherited = ChildSignals(nullptr);
  SpawnAttributes attributes;
  sigset_t none, usr2_only;
  sigemptyset(&none);
  attributes.SigMask(none);
  sigemptyset(&usr2_only);
  sigaddset(&usr2_only, SIGUSR2);
  // An ignored signal stays ignored across exec unless it is reset here.
  attributes.SigDefault(usr2_only);
  EXPECT_EQ(attributes.Error(), 0);
  const SignalMasks set = ChildSignals(&attributes);

  ::sigaction(SIGUSR2, &before_action, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &before_mask, nullptr);
  EXPECT_NE(inherited.blocked & usr1, 0u);
  EXPECT_NE(inherited.ignored & usr2, 0u);
  EXPECT_EQ(set.blocked, 0u);
  // Only this bit is compared, since the test process may itself have been started with other
  // signals ignored.
  EXPECT_EQ(set.ignored & usr2, 0u);
}

}  // namespace
}  // namespace speakd::util
