// What the engine writes to the console, as pure functions of their inputs so that tests can pin
// every byte: the request-log line, the debug notices and the fault report of the recovery layer.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "engine/http.h"

namespace speakd::engine {

// Each debug notice starts with kDebugTag; each request-log line with kLogTag.
inline constexpr std::string_view kDebugTag = "[SPEAKD-debug] ";
inline constexpr std::string_view kLogTag = "[SPEAKD] ";

// A wall-clock time in the local zone, broken down.
struct LocalTime {
  int year = 0, month = 0, day = 0;  // month and day from 1
  int hour = 0, minute = 0, second = 0;
};
LocalTime ToLocalTime(std::chrono::system_clock::time_point t);

// A duration with its unit: "0s", "750ns", "12.5µs", "1.234567ms", "3s", "59.5s"; from one minute
// up in hours, minutes and seconds, truncated to whole seconds: "1m0s", "1m30s", "1h2m3s".
std::string FormatElapsed(std::chrono::nanoseconds d);

struct RequestLogEntry {
  LocalTime time;  // when the handler returned
  int status = 0;
  std::chrono::nanoseconds elapsed{0};
  std::string_view client;
  std::string_view method;
  std::string_view path;   // decoded; written quoted
  std::string_view query;  // raw; written inside the quotes after "?" when not empty
};

// The request-log line, newline included:
//   [SPEAKD] 2024/03/07 - 18:04:59 | 200 |    1.234567ms |       127.0.0.1 |GET     "/?q=hi"
// Fields are padded by code points. With colour, the status (with its spaces) and the method are
// wrapped in ANSI colours, each ended by the reset sequence. A path or query over 4 KiB is cut to
// util::Excerpt's form before it is quoted.
std::string RequestLogLine(const RequestLogEntry& e, bool colour);

// The client address of the request log: the first comma-separated entry of X-Forwarded-For, else
// X-Real-Ip, else the peer's host.
std::string ClientAddress(const Request& r);

// The debug notices, each a whole line with kDebugTag in front. The route notice counts the
// handlers of the route's chain: the request log, recovery and the route's own, three for all.
std::string EngineCreatedNotice();
std::string RouteNotice(std::string_view method, std::string_view path, std::string_view name);
std::string ListeningNotice(std::string_view addr);
std::string ServeErrorNotice(std::string_view error);  // for standard error

// The request as the fault report shows it: the request line, then each header as "Name: value",
// with the value of Authorization replaced by "*", each ended by CRLF, then an empty line. The
// target and each header value are cut to util::Excerpt's form.
std::string RequestDump(const Request& r);

// The fault report of the recovery layer: two empty lines, red, the date and time, the
// "[Recovery] ... panic recovered:" line, the request dump (left out when empty), the error's text,
// the stack trace, then the reset sequence and a newline.
std::string FaultReport(const LocalTime& t, std::string_view request_dump, std::string_view what,
                        std::string_view stack);

}  // namespace speakd::engine
