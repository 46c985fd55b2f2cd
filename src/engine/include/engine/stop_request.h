// Stopping a server that is accepting connections, from another thread.
#pragma once

#include <mutex>

namespace speakd::engine {

class Server;

// A request to stop serving: made once from any thread, before Serve or during it. (The fuzz
// targets build the server with a C++ library that has no std::stop_token, hence this small one.)
class StopRequest {
 public:
  // Marks the request and shuts down the listening socket of a Serve in progress, which wakes
  // its blocked accept.
  void Request();
  bool Requested() const;

 private:
  friend class Server;
  // Serve's listening socket, shut down by a Request now or later; -1 once Serve has returned.
  void Attach(int listening_fd);
  void Detach();

  mutable std::mutex m_;
  bool requested_ = false;
  int fd_ = -1;
};

}  // namespace speakd::engine
