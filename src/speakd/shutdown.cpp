#include "speakd/shutdown.h"

#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <system_error>
#include <utility>

#include "hermes/bridge.h"
#include "logger/logger.h"
#include "player/player.h"
#include "speaker/speaker.h"

namespace speakd {
namespace {

constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP};

// The default action restored and the signal unblocked in this thread, then raised at it. The
// process survives only where the kernel drops a default-action signal (process 1 of a PID
// namespace); it then exits as a shell would report the signal.
[[noreturn]] void EndBySignal(int signal) {
  std::signal(signal, SIG_DFL);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, signal);
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  std::raise(signal);
  ::_exit(128 + signal);
}

}  // namespace

StopSignals::StopSignals() {
  sigemptyset(&signals_);
  for (const int signal : kStopSignals) {
    struct sigaction now {};
    if (::sigaction(signal, nullptr, &now) == 0 && now.sa_handler == SIG_IGN) continue;
    sigaddset(&signals_, signal);
  }
  pthread_sigmask(SIG_BLOCK, &signals_, nullptr);
}

StopSignals::~StopSignals() {
  if (waiter_.joinable()) waiter_.detach();
}

std::expected<void, std::string> StopSignals::Watch(std::function<void()> stop_serving) {
  try {
    waiter_ = std::thread([this, stop_serving = std::move(stop_serving)] {
      int signal = 0;
      while (sigwait(&signals_, &signal) != 0) {
      }
      signal_ = signal;
      stop_serving();
    });
  } catch (const std::system_error& e) {
    return std::unexpected(std::string("cannot start the signal thread: ") + e.what());
  }
  return {};
}

void StopSignals::Finish(Speaker& road, std::unique_ptr<hermes::Bridge> bridge) {
  if (waiter_.joinable()) waiter_.join();  // it has taken the signal and is returning
  const int signal = signal_ != 0 ? signal_ : SIGTERM;
  log::Info("stopping on signal:", SignalName(signal));
  road.Stop();
  // The Speaker's text in progress ends now and the waiting ones fail with "speakd is stopping";
  // the bridge sends the answers still due (for at most 2 s) and its goodbye before it is gone.
  bridge.reset();
  road.AwaitIdle();
  EndBySignal(signal);
}

}  // namespace speakd
