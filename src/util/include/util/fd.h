// Owning a file descriptor, and writing a whole buffer to one (or to a socket).
#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <expected>
#include <string_view>
#include <utility>

namespace speakd::util {

// Owns one open descriptor and closes it on destruction. -1 means none.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Reset(); }

  int Get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

  // Gives up ownership without closing.
  [[nodiscard]] int Release() { return std::exchange(fd_, -1); }

  // Closes the descriptor held (its error is lost) and takes fd instead.
  void Reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

  // Closes the descriptor held and tells how that went: a failed close can be the first report
  // of a failed write. The descriptor is gone either way.
  [[nodiscard]] std::expected<void, int> Close() {
    if (fd_ < 0) return {};
    const int rc = ::close(std::exchange(fd_, -1));
    if (rc != 0) return std::unexpected(errno);
    return {};
  }

 private:
  int fd_ = -1;
};

// The two ends of a pipe for a child's standard stream.
struct Pipe {
  UniqueFd read, write;
};

// A pipe whose ends are both close-on-exec and numbered 3 or above, so that a child's file
// actions for descriptors 0, 1 and 2 cannot close one of them first (in a process started with a
// standard descriptor closed); only a dup2 onto the child's stream makes an end reach it. The
// error is the errno of the call that failed.
[[nodiscard]] inline std::expected<Pipe, int> MakeChildPipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno);
  UniqueFd ends[2] = {UniqueFd(fds[0]), UniqueFd(fds[1])};
  for (UniqueFd& end : ends) {
    if (end.Get() > 2) continue;
    UniqueFd moved(::fcntl(end.Get(), F_DUPFD_CLOEXEC, 3));
    if (!moved) return std::unexpected(errno);
    end = std::move(moved);
  }
  return Pipe{.read = std::move(ends[0]), .write = std::move(ends[1])};
}

namespace detail {
// Hands data to write_some (which returns what write(2) returns) until all of it has gone,
// continuing after partial writes and interruptions.
template <class WriteSome>
[[nodiscard]] std::expected<void, int> WriteLoop(std::string_view data, WriteSome write_some) {
  while (!data.empty()) {
    const ssize_t n = write_some(data);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) return std::unexpected(EIO);  // no progress: never loop on it
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}
}  // namespace detail

// Writes all of data to fd, continuing after partial writes and interruptions. The error is the
// errno of the write that failed.
[[nodiscard]] inline std::expected<void, int> WriteAll(int fd, std::string_view data) {
  return detail::WriteLoop(data,
                           [fd](std::string_view d) { return ::write(fd, d.data(), d.size()); });
}

// WriteAll for a socket: a peer that has gone away is the error EPIPE, never a SIGPIPE.
[[nodiscard]] inline std::expected<void, int> SendAll(int fd, std::string_view data) {
  return detail::WriteLoop(
      data, [fd](std::string_view d) { return ::send(fd, d.data(), d.size(), MSG_NOSIGNAL); });
}

}  // namespace speakd::util
