/*
 * Builds the callbacks through which the broker bridge drives the Speaker. Both factories share
 * one builder and differ in where the voice comes from: a fixed copy, or the board. Only the
 * board's variant fills in volume and state.
 */
#include "speakd/broker_say.h"

#include <functional>
#include <utility>

namespace speakd {

bool PublishesError(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::caller:
    case ErrorKind::cloud:
    case ErrorKind::machine:
    case ErrorKind::stopped:
    case ErrorKind::withdrawn:
    case ErrorKind::busy:
    case ErrorKind::full:
      return true;
  }
  return true;
}

namespace {

hermes::SayQueue Queue(Speaker& speaker, std::function<Voice()> voice) {
  return hermes::SayQueue{
      .submit = [&speaker, voice = std::move(voice)](
                    const hermes::SayMessage& say,
                    hermes::SayDone done) -> std::expected<void, std::string> {
        // The voice is asked for at each say, so with a board a volume changed between two says
        // applies to the second.
        Announcement a{.text = say.text,
                       .voice = Resolve(voice()),
                       .priority = say.priority,
                       .source = Source::mqtt,
                       .chime = say.chime};
        // A refusal is returned at once; how an accepted text ended reaches the bridge through
        // done.
        auto taken = speaker.Submit(std::move(a),
                                    [done = std::move(done)](Outcome said) {
                                      // The order matters: error() may be read only when said
                                      // holds no value.
                                      if (said || !PublishesError(said.error().kind))
                                        return done({});
                                      done(std::unexpected(std::move(said.error().text)));
                                    });
        if (!taken) return std::unexpected(std::move(taken.error().text));
        return {};
      },
      .stop = [&speaker] { (void)speaker.StopCurrent(); },
      .clear = [&speaker] { (void)speaker.Clear(); },
      .volume = {},
      .state = {},
  };
}

}  // namespace

hermes::SayQueue BrokerQueue(Speaker& speaker, const Voice& voice) {
  // Captured by value, so the caller's voice need not outlive the queue.
  return Queue(speaker, [voice] { return voice; });
}

hermes::SayQueue BrokerQueue(Speaker& speaker, Board& board) {
  hermes::SayQueue queue = Queue(speaker, [&board] { return board.ServiceVoice(); });
  queue.volume = [&board](std::string_view payload) { return board.SetVolume(payload); };
  queue.state = [&speaker, &board] { return board.StateJSON(speaker.Status()); };
  return queue;
}

}  // namespace speakd
