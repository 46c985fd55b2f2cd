/*
 * Filters records by level, formats the rest and writes them to standard error under one mutex.
 * Write does the work: it takes the time, locks, lets Format choose the layout and build the line,
 * then hands the line over in one piece. Fatal and panic records take the same path before the
 * process ends or an exception is thrown. The layout is the one piece of changing state, and it is
 * kept once chosen.
 */
#include "logger/logger.h"

#include <sys/uio.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <mutex>
#include <stdexcept>

#include "util/fd.h"
#include "util/system_error.h"

namespace speakd::log {
namespace {

constexpr Level kThreshold = Level::kInfo;

// Taken while the program loads, so the terminal layout counts from process start.
const std::chrono::steady_clock::time_point kStart = std::chrono::steady_clock::now();

// Held from the choice of layout to the end of the write, so it guards the order of output as well
// as the variable below.
std::mutex mu;
Layout layout = Layout::kUndecided;  // guarded by mu

std::chrono::seconds LocalOffset(std::chrono::system_clock::time_point t) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // With a zero offset FormatTime prints UTC with a Z, so the stamp still names the right moment.
  if (localtime_r(&tt, &tm) == nullptr) return std::chrono::seconds::zero();
  return std::chrono::seconds(static_cast<std::int64_t>(tm.tm_gmtoff));
}

// Writes "<what>, <reason>\n" without allocating: it also reports running out of memory.
void WriteFailure(const char* what, const char* reason) {
  iovec parts[4] = {{const_cast<char*>(what), std::strlen(what)},
                    {const_cast<char*>(", "), 2},
                    {const_cast<char*>(reason), std::strlen(reason)},
                    {const_cast<char*>("\n"), 1}};
  [[maybe_unused]] const ssize_t n = ::writev(STDERR_FILENO, parts, 4);
}

// Called with mu held.
std::string Format(Level level, std::chrono::system_clock::time_point now,
                   std::string_view message) {
  if (layout == Layout::kUndecided) {
    layout = ::isatty(STDERR_FILENO) ? Layout::kTerminal : Layout::kPlain;
  }
  if (layout == Layout::kTerminal) {
    // The steady clock does not jump when the system time is set, so the count cannot run
    // backwards.
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - kStart);
    return FormatTerminal(level, static_cast<std::int64_t>(elapsed.count()), message);
  }
  return FormatPlain(now, LocalOffset(now), level, message);
}

}  // namespace

void Write(Level level, std::string_view message) {
  // Levels grow less severe as their values rise: kDebug is 5 and kInfo is 4, so debug is dropped.
  if (level > kThreshold) return;
  // Read before waiting for the lock, so the stamp tells when the record was made, not when its
  // turn came.
  const auto now = std::chrono::system_clock::now();
  std::lock_guard lock(mu);
  std::string record;
  try {
    record = Format(level, now, message);
  } catch (const std::exception& e) {
    WriteFailure("Failed to obtain reader", e.what());
    return;
  }
  if (const auto written = util::WriteAll(STDERR_FILENO, record); !written) {
    const std::string reason = "write /dev/stderr: " + util::SystemReason(written.error());
    WriteFailure("Failed to write to log", reason.c_str());
  }
}

void WriteFatal(std::string_view message) {
  Write(Level::kFatal, message);
  // Exit handlers and static destructors are skipped; other threads may still be logging at this
  // moment.
  std::_Exit(1);
}

void WritePanic(std::string_view message) {
  // The record goes out first, so it is there even if a caller catches the exception and says
  // nothing.
  Write(Level::kPanic, message);
  throw std::runtime_error(std::string(message));
}

void SetLayoutForTesting(Layout l) {
  std::lock_guard lock(mu);
  layout = l;
}

}  // namespace speakd::log
