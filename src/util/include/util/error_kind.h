// The kind of a failure to speak a text, beside the text people read. Whoever answers decides by
// the kind (an HTTP status, a broker's answer, whether another voice could help), never by the
// words, which stay free to change.
#pragma once

#include <string>

namespace speakd {

enum class ErrorKind {
  caller,   // the caller's mistake: a bad option, a text too long
  cloud,    // the cloud's failure: transport, token, the service's error answer, no audio
  machine,  // this machine's failure: the temporary file, the player, no sound
  stopped,  // the text was stopped before its end because the service is stopping
  withdrawn,  // stopped or cancelled by a caller (POST /stop, /clear, the broker's stop topics)
  busy,       // a low-priority text while another is spoken or waiting
  full,       // the queue holds as many texts as it may
};

struct SpeakError {
  ErrorKind kind;
  std::string text;  // the text a caller is told, exactly as the failing step wrote it
};

}  // namespace speakd
