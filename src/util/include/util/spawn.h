// Owners of posix_spawn's set-up objects: its file actions and its attributes. Each set-up call
// returns 0 or an errno value (ENOMEM, say) and that is its only report; these keep the first
// failure and skip the calls after it, so that a child that would start without its descriptors
// or its signals in place is not started at all: the caller reads Error() before spawning.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/types.h>

namespace speakd::util {

// posix_spawn_file_actions_t, done in the order the calls are made.
class SpawnFileActions {
 public:
  SpawnFileActions() {
    error_ = posix_spawn_file_actions_init(&actions_);
    initialised_ = error_ == 0;
  }
  ~SpawnFileActions() {
    if (initialised_) posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnFileActions(const SpawnFileActions&) = delete;
  SpawnFileActions& operator=(const SpawnFileActions&) = delete;

  // fd opened on path with open(2)'s flags and mode.
  void Open(int fd, const char* path, int flags, mode_t mode = 0) {
    if (error_ == 0) error_ = posix_spawn_file_actions_addopen(&actions_, fd, path, flags, mode);
  }
  void Dup2(int fd, int new_fd) {
    if (error_ == 0) error_ = posix_spawn_file_actions_adddup2(&actions_, fd, new_fd);
  }
  void Close(int fd) {
    if (error_ == 0) error_ = posix_spawn_file_actions_addclose(&actions_, fd);
  }
  // Every descriptor from lowest up closed.
  void CloseFrom(int lowest) {
    if (error_ == 0) error_ = posix_spawn_file_actions_addclosefrom_np(&actions_, lowest);
  }
  // The working directory changed to dir.
  void Chdir(const char* dir) {
    if (error_ == 0) error_ = posix_spawn_file_actions_addchdir_np(&actions_, dir);
  }

  // 0, or the errno value of the first call that failed.
  int Error() const { return error_; }
  const posix_spawn_file_actions_t* Get() const { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
  int error_ = 0;
  bool initialised_ = false;
};

// posix_spawnattr_t; each setting also sets the flag that makes posix_spawn apply it.
class SpawnAttributes {
 public:
  SpawnAttributes() {
    error_ = posix_spawnattr_init(&attributes_);
    initialised_ = error_ == 0;
  }
  ~SpawnAttributes() {
    if (initialised_) posix_spawnattr_destroy(&attributes_);
  }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;

  // The child's signal mask (POSIX_SPAWN_SETSIGMASK).
  void SigMask(const sigset_t& signals) {
    if (error_ == 0) error_ = posix_spawnattr_setsigmask(&attributes_, &signals);
    AddFlags(POSIX_SPAWN_SETSIGMASK);
  }
  // The signals set back to their default action in the child (POSIX_SPAWN_SETSIGDEF).
  void SigDefault(const sigset_t& signals) {
    if (error_ == 0) error_ = posix_spawnattr_setsigdefault(&attributes_, &signals);
    AddFlags(POSIX_SPAWN_SETSIGDEF);
  }

  // 0, or the errno value of the first call that failed.
  int Error() const { return error_; }
  const posix_spawnattr_t* Get() const { return &attributes_; }

 private:
  void AddFlags(int flags) {
    flags_ = static_cast<short>(flags_ | flags);
    if (error_ == 0) error_ = posix_spawnattr_setflags(&attributes_, flags_);
  }

  posix_spawnattr_t attributes_;
  short flags_ = 0;
  int error_ = 0;
  bool initialised_ = false;
};

}  // namespace speakd::util
