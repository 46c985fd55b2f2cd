#include "engine/console.h"

#include <cstdint>
#include <cstdio>
#include <ctime>

#include "util/ascii.h"
#include "util/excerpt.h"
#include "util/quote.h"
#include "util/utf8.h"

namespace speakd::engine {
namespace {

constexpr std::string_view kReset = "\x1b[0m";

// 1xx codes share the last colour with 5xx, since both fall through the ranges.
std::string_view StatusColour(int status) {
  if (status >= 200 && status < 300) return "\x1b[97;42m";
  if (status >= 300 && status < 400) return "\x1b[90;47m";
  if (status >= 400 && status < 500) return "\x1b[90;43m";
  return "\x1b[97;41m";
}

// The match is case-sensitive. An empty result means no colour, and the caller then leaves out the
// reset as well.
std::string_view MethodColour(std::string_view method) {
  if (method == "GET") return "\x1b[97;44m";
  if (method == "POST") return "\x1b[97;46m";
  if (method == "PUT") return "\x1b[90;43m";
  if (method == "DELETE") return "\x1b[97;41m";
  if (method == "PATCH") return "\x1b[97;42m";
  if (method == "HEAD") return "\x1b[97;45m";
  if (method == "OPTIONS") return "\x1b[90;47m";
  return "";
}

// Pads s with spaces to width code points, on the left (right-aligned) or on the right.
std::string Pad(std::string_view s, std::size_t width, bool right_align) {
  // Counting code points keeps columns straight for "µs", where µ takes two bytes. The n < width
  // test stops the unsigned subtraction from wrapping, so a longer s comes back uncut.
  const std::size_t n = utf8::Length(s);
  const std::string fill(n < width ? width - n : 0, ' ');
  return right_align ? fill + std::string(s) : std::string(s) + fill;
}

// value / 10^digits with the fraction's trailing zeros (and a bare '.') left out.
std::string Decimal(std::uint64_t value, int digits) {
  // With value 12500 and digits 3, scale is 1000, giving "12" and "500", and the result is "12.5".
  // digits must be at least 1.
  std::uint64_t scale = 1;
  for (int i = 0; i < digits; ++i) scale *= 10;
  std::string out = std::to_string(value / scale);
  std::string frac = std::to_string(value % scale);
  // Restores the leading zeros that to_string drops: 1000000001 with 9 digits leaves "1", which
  // becomes "000000001". The remainder is below scale, so it has at most digits characters and the
  // subtraction cannot wrap.
  frac.insert(0, static_cast<std::size_t>(digits) - frac.size(), '0');
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  if (!frac.empty()) out += '.' + frac;
  return out;
}

// between is passed with an explicit length because a string_view need not end in a null byte.
std::string Date(const LocalTime& t, std::string_view between) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d%.*s%02d:%02d:%02d", t.year, t.month, t.day,
                static_cast<int>(between.size()), between.data(), t.hour, t.minute, t.second);
  return buf;
}

}  // namespace

LocalTime ToLocalTime(std::chrono::system_clock::time_point t) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // localtime_r fills the caller's tm, whereas localtime would share one static buffer between
  // threads.
  localtime_r(&tt, &tm);
  return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

std::string FormatElapsed(std::chrono::nanoseconds d) {
  constexpr std::int64_t kSecond = 1'000'000'000;
  std::int64_t n = d.count();
  // Beyond one minute, in either direction, the fraction is dropped toward zero: 90.999s becomes
  // 90s. Exactly 60s needs no cut.
  if (n > 60 * kSecond || n < -60 * kSecond) n -= n % kSecond;
  const bool negative = n < 0;
  // Through unsigned so that the most negative value does not overflow.
  const std::uint64_t u =
      negative ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
  std::string out = negative ? "-" : "";
  // The unit follows from the magnitude: below 1000 it is ns, then µs, then ms, and from one
  // second on the h/m/s form.
  if (u == 0) return "0s";
  if (u < 1'000) return out + std::to_string(u) + "ns";
  if (u < 1'000'000) return out + Decimal(u, 3) + "µs";
  if (u < 1'000'000'000) return out + Decimal(u, 6) + "ms";
  const std::uint64_t secs = u / kSecond;
  const std::uint64_t hours = secs / 3600;
  const std::uint64_t minutes = secs / 60 % 60;
  if (hours > 0) out += std::to_string(hours) + "h";
  // Minutes are written even when zero once there are hours, so one hour reads "1h0m0s".
  if (hours > 0 || minutes > 0) out += std::to_string(minutes) + "m";
  // Seconds and their remainder are joined in nanoseconds so that Decimal writes both: 59.5s is
  // 59500000000 with 9 digits, hence "59.5".
  return out + Decimal(secs % 60 * kSecond + u % kSecond, 9) + "s";
}

std::string RequestLogLine(const RequestLogEntry& e, bool colour) {
  std::string line(kLogTag);
  line += Date(e.time, " - ");
  line += " |";
  if (colour) line += StatusColour(e.status);
  line += ' ' + Pad(std::to_string(e.status), 3, true) + ' ';
  if (colour) line += kReset;
  line += "| " + Pad(FormatElapsed(e.elapsed), 13, true);
  line += " | " + Pad(e.client, 15, true) + " |";
  const std::string_view method_colour = colour ? MethodColour(e.method) : "";
  line += method_colour;
  line += Pad(e.method, 7, false);
  if (!method_colour.empty()) line += kReset;
  // The query goes inside the quotes too, so the escaping covers whatever bytes it holds. Path
  // and query are each cut to an excerpt first, so that a huge request makes no huge line.
  std::string target = util::Excerpt(e.path);
  if (!e.query.empty()) target += "?" + util::Excerpt(e.query);
  line += ' ' + util::Quote(target);
  line += '\n';
  return line;
}

std::string ClientAddress(const Request& r) {
  if (const auto xff = FindHeader(r.headers, "X-Forwarded-For")) {
    // Without a comma find returns npos, and substr then takes the whole value. A blank first
    // entry falls through to the next source.
    const std::string_view first = util::Trim(xff->substr(0, xff->find(',')));
    if (!first.empty()) return std::string(first);
  }
  if (const auto real = FindHeader(r.headers, "X-Real-Ip")) {
    const std::string_view ip = util::Trim(*real);
    if (!ip.empty()) return std::string(ip);
  }
  return r.peer;
}

std::string EngineCreatedNotice() {
  std::string out(kDebugTag);
  out += "[WARNING] New engine: the request-log and recovery layers are attached.\n";
  out += kDebugTag;
  out +=
      "[WARNING] Running in debug mode, which prints these notices. In production switch to "
      "release mode:\n";
  out += kDebugTag;
  out += " - set SPEAKD_MODE=release in the environment\n";
  return out;
}

std::string RouteNotice(std::string_view method, std::string_view path, std::string_view name) {
  // "%-6s %-25s --> %s (%d handlers)", padded by code points.
  std::string out(kDebugTag);
  out += Pad(method, 6, false) + ' ' + Pad(path, 25, false) + " --> ";
  out += name;
  // Every route runs behind the same three layers: the request log, recovery and its handler.
  out += " (3 handlers)\n";
  return out;
}

std::string ListeningNotice(std::string_view addr) {
  return std::string(kDebugTag) + "Listening and serving HTTP on " + std::string(addr) + "\n";
}

std::string ServeErrorNotice(std::string_view error) {
  return std::string(kDebugTag) + "[ERROR] " + std::string(error) + "\n";
}

std::string RequestDump(const Request& r) {
  std::string out = r.method + " " + util::Excerpt(r.target) + " HTTP/" +
                    std::to_string(r.version / 10) + "." + std::to_string(r.version % 10) + "\r\n";
  for (const auto& [name, value] : r.headers) {
    out += name + ": ";
    out += util::EqualsIgnoreCase(name, "Authorization") ? std::string("*") : util::Excerpt(value);
    out += "\r\n";
  }
  out += "\r\n";
  return out;
}

// The red escape opened in the header stays on until the reset after the stack, so the whole
// report is red. stack is expected to end its own lines, as no newline is added after it.
std::string FaultReport(const LocalTime& t, std::string_view request_dump, std::string_view what,
                        std::string_view stack) {
  std::string out =
      "\n\n\x1b[31m" + Date(t, " ") + " [Recovery] " + Date(t, " - ") + " panic recovered:\n";
  if (!request_dump.empty()) {
    out += request_dump;
    out += '\n';
  }
  out += what;
  out += '\n';
  out += stack;
  out += kReset;
  out += '\n';
  return out;
}

}  // namespace speakd::engine
