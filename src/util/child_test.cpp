#include "util/child.h"

#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

extern char** environ;

namespace speakd::util {
namespace {

using std::chrono::milliseconds;

// Starts a program found through PATH with the given arguments; -1 when it cannot be started.
pid_t Start(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  return pid;
}

// Whether pid is no child of ours any more: reaped, so not a zombie left behind.
bool Reaped(pid_t pid) {
  int status = 0;
  return ::waitpid(pid, &status, WNOHANG) < 0 && errno == ECHILD;
}

TEST(ChildTest, WaitGivesTheStatusAndKeepsIt) {
  Child child(Start({"false"}));
  ASSERT_GT(child.Pid(), 0);
  const auto status = child.Wait();
  ASSERT_TRUE(status.has_value()) << status.error();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status;
  EXPECT_TRUE(Reaped(child.Pid()));
  EXPECT_EQ(child.Wait(), status);
  EXPECT_EQ(child.WaitFor(milliseconds(0)), status);
  EXPECT_FALSE(child.Running());
}

TEST(ChildTest, ABoundedWaitLeavesARunningChildOwnedAndTheOwnerKillsIt) {
  pid_t pid = -1;
  {
    Child child(Start({"sleep", "300"}));
    pid = child.Pid();
    ASSERT_GT(pid, 0);
    EXPECT_EQ(child.WaitFor(milliseconds(20)), std::unexpected(ETIMEDOUT));
    EXPECT_TRUE(child.Running());

    Child moved(std::move(child));
    EXPECT_EQ(child.Pid(), -1);
    EXPECT_EQ(child.Wait(), std::unexpected(ECHILD));
    EXPECT_EQ(moved.Pid(), pid);
    EXPECT_FALSE(Reaped(pid));
  }  // killed and reaped here
  EXPECT_TRUE(Reaped(pid));

  Child killed(Start({"sleep", "300"}));
  killed.Kill();
  const auto status = killed.Wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL) << *status;
}

TEST(ChildTest, AChildReapedElsewhereIsGivenUp) {
  const pid_t pid = Start({"true"});
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  Child child(pid);
  EXPECT_EQ(child.Wait(), std::unexpected(ECHILD));
  EXPECT_EQ(child.Pid(), -1);  // so the destructor sends no signal to a number now free
}

}  // namespace
}  // namespace speakd::util
