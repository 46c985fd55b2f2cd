// A say from the message broker, spoken by the Speaker in the service's voice. It waits behind
// every text taken before it, HTTP or not.
#pragma once

#include <expected>
#include <string>

#include "speaker/speaker.h"
#include "speakd/voice.h"
#include "util/error_kind.h"

namespace speakd {

// Whether the broker is told of a say that was not spoken whole (hermes/error/tts, with the
// error's text, before the sayFinished that every say gets).
bool PublishesError(ErrorKind kind);

// Speaks text through speaker in voice. The error is the text the broker is told, when it is
// told one (the records of the failure are written by the Speaker). Safe to call from any thread.
[[nodiscard]] std::expected<void, std::string> BrokerSay(Speaker& speaker, const Voice& voice,
                                                         const std::string& text);

}  // namespace speakd
