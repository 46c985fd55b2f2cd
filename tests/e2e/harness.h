// Helpers for driving the built speakd binary from outside: a child process started with
// posix_spawn (no shell) and a controlled environment (owned by util::Child), and small file
// helpers (the HTTP client is support/loopback.h, scratch directories util/temp_dir.h). Used by the
// end-to-end tests and the benchmarks. Every wait takes a bound and gives up when it has passed.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/loopback.h"
#include "util/child.h"
#include "util/temp_dir.h"

namespace speakd::e2e {

using std::chrono::milliseconds;

using util::TempDir;

// The whole file, or "" when it cannot be read.
std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, std::string_view content);
bool Exists(const std::string& path);
std::vector<std::string> Lines(std::string_view text);  // split at "\n", no empty last line

// "level=L msg=..." of each record speakd wrote in the plain layout (its time left out); a line
// of another form is kept whole.
std::vector<std::string> Records(const std::string& log);
// The record of an info message as Records gives it (for messages without '"' or '\\').
std::string Info(std::string_view message);

// The loopback HTTP client and free ports of every test.
using testing::FreePort;
using testing::GetRequest;
using testing::HttpConnection;
using testing::HttpResponse;
using testing::ParseResponse;

struct ProcessOptions {
  std::string binary;
  std::string emulator;           // non-empty: binary runs under it (qemu-arm in a cross build)
  std::vector<std::string> args;  // after argv[0], which is the binary's path
  std::map<std::string, std::string> env;            // the child's whole environment
  std::string cwd;                                   // empty: ours
  std::string stdin_path, stdout_path, stderr_path;  // empty: /dev/null
  // Every other signal starts at its default action, none blocked. posix_spawn can only hand an
  // ignored signal on, so Spawn ignores these in the calling process too.
  std::vector<int> ignored_signals;
  std::optional<std::uint64_t> file_size_limit;  // RLIMIT_FSIZE in bytes, set right after the start
};

// Starts the child process; util::Child kills (SIGKILL) and reaps it on destruction unless it was
// reaped before.
using Process = util::Child;
[[nodiscard]] std::expected<Process, std::string> Spawn(const ProcessOptions& options);

// "exit 3", "signal 9": a wait status for messages.
std::string DescribeStatus(int wait_status);

// Bounds of the tests' waits: generous, since sanitizer and emulated builds are slow.
inline constexpr milliseconds kAnswerWait{30'000};
inline constexpr milliseconds kStartWait{20'000};

// Runs the process to its end, waiting at most kStartWait: "exit N", "signal N", why it could not
// be started, or "still running" (it is killed then).
std::string RunToEnd(const ProcessOptions& options);

// A start that must fail: the process ends with "exit 1" within kStartWait after writing exactly
// one record to options.stderr_path. That record as Records gives it, or what happened instead.
[[nodiscard]] std::expected<std::string, std::string> FailedStartRecord(
    const ProcessOptions& options);

// An environment that points speakd at one cloud for all three endpoints, trusting ca_file, in
// release mode, with the sanitizers' options of this test run passed on.
std::map<std::string, std::string> CloudEnvironment(std::string_view api_key,
                                                    std::string_view secret_key,
                                                    const std::string& base_url,
                                                    const std::string& ca_file);

// What a test's usual speakd is made of: the built binary (under emulator when one is given), a
// scratch directory and the fake cloud it talks to.
struct SpeakdUnderTest {
  std::string binary, emulator;  // the test's SPEAKD_BINARY and SPEAKD_EMULATOR
  std::string dir;               // the scratch directory
  std::string_view api_key, secret_key;
  std::string base_url, ca_file;  // the fake cloud's
};
// Its options: working directory dir/work, standard output and error in dir/stdout and
// dir/stderr, the cloud's environment (CloudEnvironment), PATH dir/bin (where the test links its
// mplayer), the stand-in player's control directory dir/player and TZ UTC; then more, which goes
// over any of these variables.
ProcessOptions SpeakdOptions(const SpeakdUnderTest& s,
                             const std::map<std::string, std::string>& more = {});

// The speak route's target for text: "/?q=" and text percent-encoded, then "&" and query when
// one is given.
std::string SpeakTarget(std::string_view text, std::string_view query = "");
// GET SpeakTarget(text) on a new connection to speakd at port, answered within kAnswerWait.
[[nodiscard]] std::expected<HttpResponse, std::string> SpeakOnce(std::uint16_t port,
                                                                std::string_view text);

// speakd started with "-addr 127.0.0.1:PORT" on a free port and waited for until it accepts
// connections. A start that loses its port to someone else is retried on another.
struct Speakd {
  Process process;
  std::uint16_t port = 0;
};
[[nodiscard]] std::expected<Speakd, std::string> StartSpeakd(ProcessOptions options,
                                                             milliseconds timeout);

}  // namespace speakd::e2e
