#include "player/chime.h"

#include <stop_token>
#include <thread>
#include <utility>

#include "player/player.h"

namespace speakd {

// The player runs on a thread of its own, which RunPlayer's stop request ends as the time limit
// would; its outcome is kept for Wait.
struct ChimePlayback::State {
  std::stop_source stop;
  std::expected<void, std::string> outcome;
  std::thread runner;
};

ChimePlayback::ChimePlayback(std::unique_ptr<State> state) : state_(std::move(state)) {}
ChimePlayback::ChimePlayback(ChimePlayback&&) noexcept = default;
ChimePlayback& ChimePlayback::operator=(ChimePlayback&& other) noexcept {
  if (this != &other) {
    if (state_) {
      Stop();
      static_cast<void>(Wait());
    }
    state_ = std::move(other.state_);
  }
  return *this;
}

ChimePlayback::~ChimePlayback() {
  if (!state_) return;
  Stop();
  static_cast<void>(Wait());
}

ChimePlayback ChimePlayback::Start(const std::string& player, const std::string& file,
                                   std::optional<Duration> limit) {
  auto state = std::make_unique<State>();
  State* s = state.get();  // stays put while the thread runs: the object moves, not the state
  s->runner = std::thread([s, player, file, limit = std::move(limit)] {
    s->outcome = RunPlayer(player, file, limit, s->stop.get_token());
  });
  return ChimePlayback(std::move(state));
}

void ChimePlayback::Stop() {
  if (state_) state_->stop.request_stop();
}

std::expected<void, std::string> ChimePlayback::Wait() {
  if (!state_) return {};
  if (state_->runner.joinable()) state_->runner.join();
  return state_->outcome;
}

}  // namespace speakd
