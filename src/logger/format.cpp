#include "logger/format.h"

#include <cstdio>

#include "util/quote.h"
#include "util/utf8.h"

namespace speakd::log {
namespace {

constexpr std::size_t kMessageWidth = 44;

int Color(Level level) {
  switch (level) {
    case Level::kPanic:
    case Level::kFatal:
    case Level::kError:
      return 31;
    case Level::kWarning:
      return 33;
    case Level::kInfo:
      return 36;
    case Level::kDebug:
    case Level::kTrace:
      break;
  }
  return 37;
}

std::string_view Label(Level level) {
  switch (level) {
    case Level::kPanic:
      return "PANI";
    case Level::kFatal:
      return "FATA";
    case Level::kError:
      return "ERRO";
    case Level::kWarning:
      return "WARN";
    case Level::kInfo:
      return "INFO";
    case Level::kDebug:
      return "DEBU";
    case Level::kTrace:
      break;
  }
  return "TRAC";
}

}  // namespace

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kPanic:
      return "panic";
    case Level::kFatal:
      return "fatal";
    case Level::kError:
      return "error";
    case Level::kWarning:
      return "warning";
    case Level::kInfo:
      return "info";
    case Level::kDebug:
      return "debug";
    case Level::kTrace:
      break;
  }
  return "trace";
}

std::string FormatTime(std::chrono::system_clock::time_point t, std::chrono::seconds utc_offset) {
  using namespace std::chrono;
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
  const int n = std::snprintf(prefix, sizeof prefix, "\x1b[%dm%.*s\x1b[0m[%04lld] ", Color(level),
                              static_cast<int>(Label(level).size()), Label(level).data(),
                              static_cast<long long>(seconds_since_start));
  std::string out(prefix, static_cast<std::size_t>(n));
  out += message;
  const std::size_t length = utf8::Length(message);
  if (length < kMessageWidth) out.append(kMessageWidth - length, ' ');
  out += " \n";
  return out;
}

}  // namespace speakd::log
