/*
 * Starts the speakd binary (or another program) as a child process, gives it a controlled
 * environment and output files, and turns its end and its log into strings that tests can compare.
 * Spawn is the base: RunToEnd and StartSpeakd both go through it, and FailedStartRecord builds on
 * RunToEnd and then reads the standard error file. SpeakdOptions prepares the ProcessOptions they
 * take, with CloudEnvironment supplying most of the variables. Failures come back as text in
 * std::expected or as a plain string, so a test can print them directly.
 */
#include "harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "util/file.h"
#include "util/percent.h"
#include "util/spawn.h"
#include "util/system_error.h"

namespace speakd::e2e {
namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

std::string ReadFile(const std::string& path) { return util::ReadFile(path).value_or(""); }

// Truncates first, so empty content leaves an existing but empty file, which is enough for a
// marker file.
void WriteFile(const std::string& path, std::string_view content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

bool Exists(const std::string& path) {
  struct stat st {};
  // lstat does not follow links, so a symbolic link counts as existing even when its target does
  // not.
  return ::lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> Lines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const auto eol = text.find('\n');
    lines.emplace_back(text.substr(0, eol));
    // Needed for a last line without "\n": npos + 1 wraps to 0, so remove_prefix would drop
    // nothing and the loop would not end. "a\n\nb" gives "a", "" and "b".
    if (eol == std::string_view::npos) break;
    text.remove_prefix(eol + 1);
  }
  return lines;
}

std::vector<std::string> Records(const std::string& log) {
  std::vector<std::string> records;
  for (const std::string& line : Lines(log)) {
    const auto at = line.find(" level=");
    // Skips the space that was matched: "time=T level=info msg=x" becomes "level=info msg=x". A
    // line that already begins with "level=" has no space before it and is kept whole.
    records.push_back(at == std::string::npos ? line : line.substr(at + 1));
  }
  return records;
}

std::string Info(std::string_view message) {
  return "level=info msg=\"" + std::string(message) + "\"";
}

std::expected<Process, std::string> Spawn(const ProcessOptions& options) {
  util::SpawnFileActions files;
  const auto or_null = [](const std::string& p) { return p.empty() ? "/dev/null" : p.c_str(); };
  files.Open(0, or_null(options.stdin_path), O_RDONLY);
  files.Open(1, or_null(options.stdout_path), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  files.Open(2, or_null(options.stderr_path), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!options.cwd.empty()) files.Chdir(options.cwd.c_str());
  // The test's own descriptors (the fake cloud's sockets among them) stay with the test.
  files.CloseFrom(3);

  std::vector<std::string> strings;
  // With an emulator, its path becomes argv[0] and the program to start, and the binary is its
  // first argument; otherwise the binary takes that place itself.
  if (!options.emulator.empty()) strings.push_back(options.emulator);
  strings.push_back(options.binary);
  strings.insert(strings.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  // Pointers are taken only once the vector is complete, since a later push_back could move the
  // strings and leave them dangling. The same holds for env_strings below, and both vectors must
  // outlive posix_spawn.
  for (auto& s : strings) argv.push_back(s.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : options.env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  // The child starts with no signal blocked or ignored, whatever the test runner left in place,
  // so that what its own children see is its doing.
  util::SpawnAttributes attr;
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  for (const int sig : options.ignored_signals) {
    ::signal(sig, SIG_IGN);
    // An ignored signal stays ignored across exec unless it is reset, so it is taken out of the
    // set that goes back to the default action.
    sigdelset(&all, sig);
  }
  attr.SigMask(none);
  attr.SigDefault(all);

  pid_t pid = -1;
  int err = files.Error() != 0 ? files.Error() : attr.Error();
  if (err == 0) {
    // posix_spawn returns its error number rather than setting errno. It does not search PATH, so
    // the first string must be a usable path.
    err = posix_spawn(&pid, strings.front().c_str(), files.Get(), attr.Get(), argv.data(),
                      envp.data());
  }
  if (err != 0) {
    return std::unexpected("posix_spawn " + options.binary + ": " + util::SystemReason(err));
  }
  // The child is owned from here on, so the early return below kills and reaps it instead of
  // leaving it running.
  Process process(pid);
  if (options.file_size_limit) {
    const auto bytes = static_cast<rlim_t>(*options.file_size_limit);
    // Soft and hard limit are the same, so the child cannot simply raise its soft limit again.
    const rlimit limit{bytes, bytes};
    if (::prlimit(pid, RLIMIT_FSIZE, &limit, nullptr) != 0) {
      return std::unexpected("prlimit: " + util::SystemReason(errno));
    }
  }
  return process;
}

std::string DescribeStatus(int wait_status) {
  // The exit code is meaningful only after WIFEXITED, and the signal number only after
  // WIFSIGNALED; any other status is given as its raw number.
  if (WIFEXITED(wait_status)) return "exit " + std::to_string(WEXITSTATUS(wait_status));
  if (WIFSIGNALED(wait_status)) return "signal " + std::to_string(WTERMSIG(wait_status));
  return "status " + std::to_string(wait_status);
}

std::string RunToEnd(const ProcessOptions& options) {
  auto process = Spawn(options);
  // The start error shares the return value with the outcomes, so a caller comparing with "exit 1"
  // sees it as a mismatch and can print it.
  if (!process) return process.error();
  const auto status = process->WaitFor(kStartWait);
  return status ? DescribeStatus(*status) : "still running";
}

std::expected<std::string, std::string> FailedStartRecord(const ProcessOptions& options) {
  const std::string status = RunToEnd(options);
  const std::string err = ReadFile(options.stderr_path);
  if (status != "exit 1") return std::unexpected(status + " instead of exit 1; stderr: " + err);
  const auto records = Records(err);
  // Empty standard error gives no records and is refused here too, so records[0] below always
  // exists.
  if (records.size() != 1) return std::unexpected("not one record: " + err);
  return records[0];
}

std::map<std::string, std::string> CloudEnvironment(std::string_view api_key,
                                                    std::string_view secret_key,
                                                    const std::string& base_url,
                                                    const std::string& ca_file) {
  std::map<std::string, std::string> env = {
      {"SPEAKD_API_KEY", std::string(api_key)},
      {"SPEAKD_SECRET_KEY", std::string(secret_key)},
      {"SPEAKD_TOKEN_BASE_URL", base_url},
      {"SPEAKD_TTS_BASE_URL", base_url},
      {"SPEAKD_ASR_BASE_URL", base_url},
      {"SPEAKD_CA_FILE", ca_file},
      {"SPEAKD_MODE", "release"},
  };
  // The child gets exactly this map as its environment and inherits nothing, so the sanitizer
  // options have to be copied. A variable that is not set here stays absent.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
    if (const char* v = std::getenv(name)) env[name] = v;
  }
  return env;
}

std::string SpeakTarget(std::string_view text, std::string_view query) {
  // Encoding keeps characters such as "&" or "#" in the text from ending the q parameter. The
  // query is appended as it is, so it must already be in encoded form.
  std::string target = "/?q=" + util::PercentEncode(text);
  if (!query.empty()) target += "&" + std::string(query);
  return target;
}

std::expected<HttpResponse, std::string> SpeakOnce(std::uint16_t port, std::string_view text) {
  auto c = HttpConnection::Connect(port);
  if (!c) return std::unexpected(c.error());
  return c->Get(SpeakTarget(text), kAnswerWait);
}

ProcessOptions SpeakdOptions(const SpeakdUnderTest& s,
                             const std::map<std::string, std::string>& more) {
  ProcessOptions o;
  o.binary = s.binary;
  o.emulator = s.emulator;
  o.cwd = s.dir + "/work";
  o.stdout_path = s.dir + "/stdout";
  o.stderr_path = s.dir + "/stderr";
  o.env = CloudEnvironment(s.api_key, s.secret_key, s.base_url, s.ca_file);
  // insert keeps existing keys, while the assignment in the loop below replaces them, so an entry
  // such as TZ in more wins over the one set here.
  o.env.insert({{"PATH", s.dir + "/bin"}, {"FAKE_PLAYER_DIR", s.dir + "/player"}, {"TZ", "UTC"}});
  for (const auto& [variable, value] : more) o.env[variable] = value;
  return o;
}

std::expected<Speakd, std::string> StartSpeakd(ProcessOptions options, milliseconds timeout) {
  // Kept apart because options.args is rebuilt on each attempt with a new port; the caller's
  // arguments follow -addr.
  const std::vector<std::string> extra_args = options.args;
  std::string last_error = "no attempt";
  for (int attempt = 0; attempt < 5; ++attempt) {
    const std::uint16_t port = FreePort();
    options.args = {"-addr", "127.0.0.1:" + std::to_string(port)};
    options.args.insert(options.args.end(), extra_args.begin(), extra_args.end());
    auto process = Spawn(options);
    if (!process) return std::unexpected(process.error());

    // The time allowed starts anew with each attempt.
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      // A zero wait only polls. The child's end is looked for before connecting, because a connect
      // could otherwise reach another process that holds the port.
      if (auto status = process->WaitFor(milliseconds(0))) {
        last_error = "speakd ended (" + DescribeStatus(*status) + ")";
        break;
      }
      if (HttpConnection::Connect(port)) return Speakd{std::move(*process), port};
      std::this_thread::sleep_for(milliseconds(5));
    }
    // A child that is still alive has used up its time, and another port would not help, so there
    // is no retry. Returning destroys process, which ends the child.
    if (process->Running()) return std::unexpected("speakd did not listen within the time allowed");
    // Someone may have taken the port between FreePort and its listen: then try another.
    if (!options.stderr_path.empty() &&
        ReadFile(options.stderr_path).find("start server error:") == std::string::npos) {
      break;
    }
  }
  return std::unexpected(last_error);
}

}  // namespace speakd::e2e
