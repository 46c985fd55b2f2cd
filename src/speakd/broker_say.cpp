#include "speakd/broker_say.h"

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

hermes::SayQueue BrokerQueue(Speaker& speaker, const Voice& voice) {
  return hermes::SayQueue{
      .submit = [&speaker, voice](const hermes::SayMessage& say,
                                  hermes::SayDone done) -> std::expected<void, std::string> {
        Announcement a{.text = say.text,
                       .voice = Resolve(voice),
                       .priority = say.priority,
                       .source = Source::mqtt,
                       .chime = say.chime};
        auto taken = speaker.Submit(std::move(a),
                                    [done = std::move(done)](std::expected<void, SpeakError> said) {
                                      if (said || !PublishesError(said.error().kind))
                                        return done({});
                                      done(std::unexpected(std::move(said.error().text)));
                                    });
        if (!taken) return std::unexpected(std::move(taken.error().text));
        return {};
      },
      .stop = [&speaker] { (void)speaker.StopCurrent(); },
      .clear = [&speaker] { (void)speaker.Clear(); },
  };
}

}  // namespace speakd
