// Says from the message broker, spoken by the Speaker in the service's voice. Each joins the one
// queue the moment it is accepted, behind every text taken before it, HTTP or not.
#pragma once

#include "hermes/bridge.h"
#include "speakd/board.h"
#include "speakd/voice.h"
#include "speaker/speaker.h"
#include "util/error_kind.h"

namespace speakd {

// Whether the broker is told of a say that was not spoken whole (hermes/error/tts, with the
// error's text, before the sayFinished that every say gets).
bool PublishesError(ErrorKind kind);

// The bridge's way into speaker: a say becomes an announcement from the broker in voice (with
// its priority and chime), and its outcome the error the broker is told, when it is told one (the
// records of the failure are written by the Speaker); a refusal by the queue is the broker's
// refusal. The stop and clear topics stop the speaker's current text, or it and every waiting one.
// speaker must outlive the bridge.
hermes::SayQueue BrokerQueue(Speaker& speaker, const Voice& voice);
// The same in the board's service voice, with its volume topic and its state (board must outlive
// the bridge too).
hermes::SayQueue BrokerQueue(Speaker& speaker, Board& board);

}  // namespace speakd
