// The two layouts of a log record, as pure functions of their inputs so that tests can pin exact
// lines. The process-wide logger (logger.h) feeds them the clock, the zone and the start time.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace speakd::log {

// Most severe first; the logger's threshold is kInfo.
enum class Level : std::uint8_t { kPanic, kFatal, kError, kWarning, kInfo, kDebug, kTrace };

// "panic", "fatal", "error", "warning", "info", "debug" or "trace".
std::string_view LevelName(Level level);

// RFC 3339 with whole seconds (fractions are cut off): t shifted by utc_offset and written as
// 2006-01-02T15:04:05 followed by "Z" for a zero offset, else +hh:mm or -hh:mm.
std::string FormatTime(std::chrono::system_clock::time_point t, std::chrono::seconds utc_offset);

// The plain layout: time="..." level=... msg="..." and a newline, values bare or quoted as
// NeedsQuoting (quote.h) decides; the msg pair is left out when message is empty.
std::string FormatPlain(std::chrono::system_clock::time_point t, std::chrono::seconds utc_offset,
                        Level level, std::string_view message);

// The terminal layout: the level's colour, its four-letter label, the reset sequence, the whole
// seconds since process start as [%04d], a space, the message unchanged and padded with spaces to
// 44 code points (a longer one is not cut), a space and a newline.
std::string FormatTerminal(Level level, std::int64_t seconds_since_start, std::string_view message);

}  // namespace speakd::log
