#include "speakd/broker_say.h"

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

std::expected<void, std::string> BrokerSay(Speaker& speaker, const Voice& voice,
                                           const std::string& text) {
  auto said = speaker.Speak(text, Resolve(voice));
  if (said || !PublishesError(said.error().kind)) return {};
  return std::unexpected(std::move(said.error().text));
}

}  // namespace speakd
