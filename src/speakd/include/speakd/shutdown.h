// How the service ends on SIGTERM, SIGINT or SIGHUP: it stops accepting connections, stops a
// running player (SIGTERM, then SIGKILL after kStopGrace) and removes its file, lets the broker
// bridge send its last results and its goodbye, and then ends by that same signal, as if it had
// not caught it. Process 1 of a PID namespace cannot be ended so (the kernel drops a signal it has
// no handler for), so it exits with status 128 + the signal's number instead, as a shell reports
// a child killed by a signal.
//
//   speakd::StopSignals stop;  // first thing in main, before any thread starts
//   ...
//   if (auto watching = stop.Watch([&server] { server.StopServing(); }); !watching) ...
//   if (auto served = server.Run(addr); served) stop.Finish(road, std::move(bridge));
#pragma once

#include <signal.h>

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace speakd {

class Speaker;
namespace hermes {
class Bridge;
}

class StopSignals {
 public:
  // Blocks the stop signals in the calling thread, and so in every thread started after it: they
  // reach only the thread Watch starts. One the service was started with ignored (nohup's
  // SIGHUP, SIGINT in a background job of a script) stays ignored and does not stop it.
  StopSignals();
  // A waiting thread that never got a signal is left to end with the process.
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // Starts the thread that waits for the first stop signal and then calls stop_serving on it,
  // which must make the serving loop return. Fails only when the thread cannot be started.
  [[nodiscard]] std::expected<void, std::string> Watch(std::function<void()> stop_serving);

  // Once serving has returned after a stop signal: one info record ("stopping on signal:
  // terminated"), the road stopped and waited for, the bridge destroyed (its say in progress
  // answered, then its goodbye to the broker), and the end by the signal. Never returns.
  [[noreturn]] void Finish(Speaker& road, std::unique_ptr<hermes::Bridge> bridge);

 private:
  sigset_t signals_;
  std::thread waiter_;
  int signal_ = 0;  // the signal taken, written by the waiter before it calls stop_serving
};

}  // namespace speakd
