// The far end of the connection seam of http.h, for tests and fuzz targets: a listening AF_UNIX
// socket under an abstract name (no file, no network) that answers the first connection after
// each Answer() with those bytes, as they stand, and ends every other connection at once.
// While a SeamPeer lives, every exchange of the library goes to it; one at a time.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http.h"
#include "util/fd.h"

namespace speechsdk::internal {

class SeamPeer {
 public:
  SeamPeer() {
    static std::atomic<int> peers{0};
    name_ = "speechsdk-seam-" + std::to_string(::getpid()) + "-" + std::to_string(++peers);
    listener_.Reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path + 1, name_.data(), name_.size());  // sun_path[0] = 0: abstract
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name_.size());
    if (!listener_ || ::bind(listener_.Get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_.Get(), 16) != 0) {
      throw std::runtime_error("cannot listen on the seam socket");  // nothing can go on without
    }
    SetConnectionSeam(ConnectionSeam{.socket_name = name_, .connected = [this] { Accept(); }});
  }
  ~SeamPeer() { SetConnectionSeam(std::nullopt); }
  SeamPeer(const SeamPeer&) = delete;
  SeamPeer& operator=(const SeamPeer&) = delete;

  // The bytes the next connection is answered with; they wait in its socket before the request is
  // sent. What does not fit in the socket's buffer (a few hundred KiB) is cut off.
  void Answer(std::string bytes) { answer_ = std::move(bytes); }

  // What the answered connection carried from the client so far, then every connection closed.
  std::string Finish() {
    std::string received;
    if (!accepted_.empty()) {
      char buf[4096];
      for (ssize_t n; (n = ::recv(accepted_[0].Get(), buf, sizeof buf, MSG_DONTWAIT)) > 0;) {
        received.append(buf, static_cast<std::size_t>(n));
      }
    }
    accepted_.clear();
    answer_.reset();
    return received;
  }

 private:
  void Accept() {
    speakd::util::UniqueFd conn(::accept4(listener_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn) return;  // the client then finds the connection ended
    if (answer_) {
      const int room = 4 << 20;
      ::setsockopt(conn.Get(), SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
      for (std::size_t at = 0; at < answer_->size();) {
        const ssize_t n = ::send(conn.Get(), answer_->data() + at, answer_->size() - at,
                                 MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n <= 0) break;
        at += static_cast<std::size_t>(n);
      }
      answer_.reset();
    }
    ::shutdown(conn.Get(), SHUT_WR);  // the end of the answer; the request still has room
    accepted_.push_back(std::move(conn));
  }

  std::string name_;
  speakd::util::UniqueFd listener_;
  std::optional<std::string> answer_;
  std::vector<speakd::util::UniqueFd> accepted_;
};

}  // namespace speechsdk::internal
