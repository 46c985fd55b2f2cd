/*
 * Turns a level, a time and a message into one finished log line, either as key=value pairs or as
 * a coloured line for a terminal. Both layouts look the level up in one table. The plain layout
 * gets its time from FormatTime and leaves quoting to util::AppendValue, while the terminal layout
 * copies the message as it is and pads it. Nothing here keeps state between calls.
 */
#include "logger/format.h"

#include <cstdio>
#include <iterator>

#include "util/quote.h"
#include "util/utf8.h"

namespace speakd::log {
namespace {

constexpr std::size_t kMessageWidth = 44;

// What each level shows, in the order of Level: its name, its terminal label and colour.
struct LevelLook {
  std::string_view name;
  std::string_view label;
  int colour;
};
constexpr LevelLook kLooks[] = {
    {"panic", "PANI", 31}, {"fatal", "FATA", 31}, {"error", "ERRO", 31}, {"warning", "WARN", 33},
    {"info", "INFO", 36},  {"debug", "DEBU", 37}, {"trace", "TRAC", 37},
};
// kTrace has the value 6, so seven rows are required. A level put in before it without a row of
// its own stops the build instead of shifting the names that follow.
static_assert(std::size(kLooks) == static_cast<std::size_t>(Level::kTrace) + 1);

const LevelLook& Look(Level level) {
  const auto at = static_cast<std::size_t>(level);
  // A value outside the enumeration gets the last row, trace, instead of reading past the table.
  return kLooks[at < std::size(kLooks) ? at : std::size(kLooks) - 1];
}

}  // namespace

std::string_view LevelName(Level level) { return Look(level).name; }

std::string FormatTime(std::chrono::system_clock::time_point t, std::chrono::seconds utc_offset) {
  using namespace std::chrono;
  // Rounding down keeps times before 1970 right: -0.5 s becomes -1 s, which is 23:59:59 of the day
  // before. The offset is added before the split into day and time, so it can move the date.
  const sys_seconds local = floor<seconds>(t) + utc_offset;
  const sys_days day = floor<days>(local);
  const year_month_day ymd{day};
  const hh_mm_ss hms{local - day};
  char buf[64];
  int n =
      std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                    static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                    static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                    static_cast<int>(hms.seconds().count()));
  std::string out(buf, static_cast<std::size_t>(n));
  if (utc_offset == seconds::zero()) {
    out += 'Z';
    return out;
  }
  // Seconds of an offset are dropped, and the sign is that of the whole minutes.
  std::int64_t minutes = utc_offset.count() / 60;
  // An offset of -12600 s is -210 minutes and comes out as -03:30; one of -30 s is 0 minutes and
  // comes out as +00:00.
  char sign = '+';
  if (minutes < 0) {
    sign = '-';
    minutes = -minutes;
  }
  n = std::snprintf(buf, sizeof buf, "%c%02d:%02d", sign, static_cast<int>(minutes / 60),
                    static_cast<int>(minutes % 60));
  out.append(buf, static_cast<std::size_t>(n));
  return out;
}

std::string FormatPlain(std::chrono::system_clock::time_point t, std::chrono::seconds utc_offset,
                        Level level, std::string_view message) {
  std::string out = "time=";
  util::AppendValue(out, FormatTime(t, utc_offset));
  out += " level=";
  util::AppendValue(out, LevelName(level));
  if (!message.empty()) {
    out += " msg=";
    util::AppendValue(out, message);
  }
  out += '\n';
  return out;
}

std::string FormatTerminal(Level level, std::int64_t seconds_since_start,
                           std::string_view message) {
  char prefix[64];
  const LevelLook& look = Look(level);
  // A label is a string_view, so its length is passed along with it. Even a 20-digit count fits
  // the buffer, so n is the full length.
  const int n = std::snprintf(prefix, sizeof prefix, "\x1b[%dm%.*s\x1b[0m[%04lld] ", look.colour,
                              static_cast<int>(look.label.size()), look.label.data(),
                              static_cast<long long>(seconds_since_start));
  std::string out(prefix, static_cast<std::size_t>(n));
  out += message;
  const std::size_t length = utf8::Length(message);
  // The sizes are unsigned: without this test a longer message would wrap the difference round to
  // a huge count.
  if (length < kMessageWidth) out.append(kMessageWidth - length, ' ');
  out += " \n";
  return out;
}

}  // namespace speakd::log
