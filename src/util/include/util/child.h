// Owning a started child process: waiting for it, with interruptions handled, and never leaving
// it behind. Starting one is the caller's business (posix_spawn, set up with util/spawn.h).
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <expected>
#include <optional>
#include <thread>
#include <utility>

namespace speakd::util {

// Owns one child process until it has been reaped. The destructor kills (SIGKILL) and reaps a
// child that is still running, so no path leaves a running program or a zombie behind. Once
// reaped, the wait status is kept and every later wait returns it again. Move-only; not for use
// by several threads at once.
class Child {
 public:
  Child() = default;
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(Child&& other) noexcept { Swap(other); }
  // Takes other's child; the one held before is killed and reaped.
  Child& operator=(Child other) noexcept {
    Swap(other);
    return *this;
  }
  ~Child() { Kill(); }

  // The process id; -1 when none is owned. It stays readable after the child was reaped.
  pid_t Pid() const { return pid_; }

  // Waits until the child ends. The wait status, or the errno of waitpid (then the child is not
  // ours to reap any more, ECHILD when SIGCHLD is ignored, and it is given up).
  [[nodiscard]] std::expected<int, int> Wait() {
    if (status_) return *status_;
    if (pid_ < 0) return std::unexpected(ECHILD);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0) {
      if (errno != EINTR) return GiveUp(errno);
    }
    return Reaped(status);
  }

  // Waits until the child ends or the deadline passes, looking every 2 ms. The wait status;
  // ETIMEDOUT while it still runs (it stays owned, and a later wait may take it); else as Wait.
  [[nodiscard]] std::expected<int, int> WaitUntil(std::chrono::steady_clock::time_point deadline) {
    if (status_) return *status_;
    if (pid_ < 0) return std::unexpected(ECHILD);
    for (;;) {
      int status = 0;
      const pid_t done = ::waitpid(pid_, &status, WNOHANG);
      if (done == pid_) return Reaped(status);
      if (done < 0 && errno != EINTR) return GiveUp(errno);
      if (std::chrono::steady_clock::now() >= deadline) return std::unexpected(ETIMEDOUT);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  [[nodiscard]] std::expected<int, int> WaitFor(std::chrono::milliseconds timeout) {
    return WaitUntil(std::chrono::steady_clock::now() + timeout);
  }

  // Whether the child has not ended yet (it is reaped when it has).
  [[nodiscard]] bool Running() {
    const auto status = WaitFor(std::chrono::milliseconds(0));
    return !status && status.error() == ETIMEDOUT;
  }

  // Asks the child to end with SIGTERM, and makes it with SIGKILL when it has not after grace;
  // it is reaped either way (unless it was before, when nothing is sent).
  void Terminate(std::chrono::milliseconds grace) {
    if (pid_ < 0 || status_) return;
    ::kill(pid_, SIGTERM);  // not reaped yet, so the pid is still this child's
    const auto ended = WaitFor(grace);
    if (!ended && ended.error() == ETIMEDOUT) Kill();
  }

  // Kills the child with SIGKILL and reaps it, unless it was reaped before.
  void Kill() {
    if (pid_ < 0 || status_) return;
    ::kill(pid_, SIGKILL);
    (void)Wait();
  }

 private:
  void Swap(Child& other) noexcept {
    std::swap(pid_, other.pid_);
    std::swap(status_, other.status_);
  }
  std::expected<int, int> Reaped(int status) {
    status_ = status;
    return status;
  }
  std::expected<int, int> GiveUp(int err) {
    pid_ = -1;
    return std::unexpected(err);
  }

  pid_t pid_ = -1;
  std::optional<int> status_;
};

}  // namespace speakd::util
