// A stand-in for the audio player, for end-to-end tests and benchmarks. Run as `mplayer FILE`.
//
// Without FAKE_PLAYER_DIR in its environment it exits 0 at once. With FAKE_PLAYER_DIR=DIR it first
// records what it was given in a fresh directory DIR/run-N (N = 1, 2, ... in the order of starts):
//   argv     one argument per line
//   content  a copy of FILE
//   mode     FILE's permission bits in octal and its type ("600 regular")
//   env      its whole environment, one entry per line
//   fds      its open descriptors as "FD TARGET" lines (read before it opens anything itself)
//   cwd      its working directory
//   signals  the SigBlk and SigIgn lines of /proc/self/status (blocked and ignored signals)
//   earlier  for each earlier run M, "M present" or "M absent": whether M's FILE still exists
//            ("M unknown" when M has not recorded its argv yet, so it is starting right now)
//   start, end  CLOCK_MONOTONIC nanoseconds when it started and when it was about to end
//   pid      its process id
//   term     written when SIGTERM arrived under trap-term
// and then behaves as DIR/control says, read anew on every run, one instruction per line:
//   sleep MS     wait MS milliseconds
//   exit N       end with exit status N (default 0)
//   signal N     kill itself with signal N
//   record 0     record nothing (for benchmarks)
//   say TEXT     write TEXT and "\n" to standard error (the rest of the line, a "\r" included)
//   noise N      write N bytes of lines of noise to standard error
//   close-stderr close standard error
//   limit S      end by SIGALRM if still running after S seconds (a guard for tests of readers)
//   trap-term    catch SIGTERM, note it in the run's term file and carry on
//   await NAME   wait until DIR/NAME exists (looking every 5 ms, for at most 60 s)
// say, noise and close-stderr run in the order given, after the records; then await, then sleep.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace {

std::int64_t MonotonicNanos() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

// "FD TARGET" for every open descriptor but the one reading the listing.
std::string OpenDescriptors() {
  std::string out;
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return "cannot list: " + std::to_string(errno) + "\n";
  const int own = ::dirfd(d);
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == ".." || std::atoi(name.c_str()) == own) continue;
    char target[4096];
    const ssize_t n = ::readlink(("/proc/self/fd/" + name).c_str(), target, sizeof target);
    out += name + " " +
           (n < 0 ? std::string("?") : std::string(target, static_cast<std::size_t>(n))) + "\n";
  }
  ::closedir(d);
  return out;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

struct Instructions {
  int sleep_ms = 0;
  int exit_status = 0;
  int signal = 0;
  bool record = true;
  unsigned limit_s = 0;
  bool trap_term = false;
  std::string await;
  std::vector<std::pair<std::string, std::string>> to_stderr;  // say, noise, close-stderr
};

Instructions ReadInstructions(const std::string& path) {
  Instructions in;
  std::istringstream lines(ReadFile(path));
  for (std::string line; std::getline(lines, line);) {
    const auto space = line.find(' ');
    const std::string word = line.substr(0, space);
    const std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
    const int value = std::atoi(rest.c_str());
    if (word == "sleep") in.sleep_ms = value;
    if (word == "exit") in.exit_status = value;
    if (word == "signal") in.signal = value;
    if (word == "record") in.record = value != 0;
    if (word == "limit") in.limit_s = static_cast<unsigned>(value);
    if (word == "trap-term") in.trap_term = true;
    if (word == "await") in.await = rest;
    if (word == "say" || word == "noise" || word == "close-stderr") in.to_stderr.emplace_back(word, rest);
  }
  return in;
}

void WriteStderr(const std::string& text) {
  std::string_view rest = text;
  while (!rest.empty()) {
    const ssize_t n = ::write(2, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

void Speak(const std::vector<std::pair<std::string, std::string>>& actions) {
  for (const auto& [word, rest] : actions) {
    if (word == "say") WriteStderr(rest + "\n");
    if (word == "close-stderr") ::close(2);
    if (word != "noise") continue;
    const std::string line = "[noise] a player that talks a lot about what it does\n";
    std::string noise;
    for (auto left = std::strtoul(rest.c_str(), nullptr, 10); left > 0;) {
      const std::size_t n = std::min<std::size_t>(left, line.size());
      noise.append(line, line.size() - n, n);  // the last piece is the end of a line
      left -= n;
    }
    WriteStderr(noise);
  }
}

// Makes DIR/run-N for the lowest free N; mkdir's atomicity keeps players started together apart.
std::pair<int, std::string> NewRunDirectory(const std::string& dir) {
  for (int n = 1; n < 100000; ++n) {
    std::string run = dir + "/run-" + std::to_string(n);
    if (::mkdir(run.c_str(), 0700) == 0) return {n, run};
    if (errno != EEXIST) break;
  }
  std::exit(120);
}

std::string Describe(const std::string& file) {
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0) return "missing\n";
  std::ostringstream s;
  s << std::oct << (st.st_mode & 07777) << (S_ISREG(st.st_mode) ? " regular" : " other") << "\n";
  return s.str();
}

// Where the SIGTERM handler notes its signal: a fixed buffer, as the handler may only make
// async-signal-safe calls.
char term_path[4096];

void NoteTerm(int) {
  if (term_path[0] == '\0') return;
  const int fd = ::open(term_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
}

void TrapTerm(const std::string& path) {
  path.copy(term_path, sizeof term_path - 1);
  struct sigaction action {};
  action.sa_handler = NoteTerm;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGTERM, &action, nullptr);
}

// Waits, bounded, for the test to create path.
void Await(const std::string& path) {
  struct stat st {};
  for (int i = 0; i < 12000 && ::stat(path.c_str(), &st) != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void Pause(const Instructions& in, const std::string& dir) {
  if (!in.await.empty()) Await(dir + "/" + in.await);
  if (in.sleep_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(in.sleep_ms));
}

}  // namespace

int main(int argc, char** argv) {
  const std::int64_t start = MonotonicNanos();
  const std::string fds = OpenDescriptors();  // first, before this program opens anything

  const char* dir_env = std::getenv("FAKE_PLAYER_DIR");
  if (dir_env == nullptr) return 0;
  const std::string dir = dir_env;
  const Instructions in = ReadInstructions(dir + "/control");
  if (in.limit_s > 0) ::alarm(in.limit_s);

  if (in.record) {
    const auto [number, run] = NewRunDirectory(dir);
    if (in.trap_term) TrapTerm(run + "/term");
    const std::string file = argc > 1 ? argv[1] : "";
    std::string args, env, earlier;
    for (int i = 0; i < argc; ++i) args += std::string(argv[i]) + "\n";
    for (char** e = environ; *e != nullptr; ++e) env += std::string(*e) + "\n";
    for (int m = 1; m < number; ++m) {
      std::istringstream lines(ReadFile(dir + "/run-" + std::to_string(m) + "/argv"));
      std::string line, earlier_file;
      if (std::getline(lines, line)) std::getline(lines, earlier_file);
      struct stat st {};
      const char* state = earlier_file.empty()                      ? " unknown\n"
                          : ::lstat(earlier_file.c_str(), &st) == 0 ? " present\n"
                                                                    : " absent\n";
      earlier += std::to_string(m) + state;
    }
    std::string signals;
    std::istringstream status(ReadFile("/proc/self/status"));
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("SigBlk:") || line.starts_with("SigIgn:")) signals += line + "\n";
    }
    char cwd[4096];
    WriteFile(run + "/fds", fds);
    WriteFile(run + "/signals", signals);
    WriteFile(run + "/env", env);
    WriteFile(run + "/cwd", ::getcwd(cwd, sizeof cwd) != nullptr ? cwd : "?");
    WriteFile(run + "/content", ReadFile(file));
    WriteFile(run + "/mode", Describe(file));
    WriteFile(run + "/earlier", earlier);
    WriteFile(run + "/start", std::to_string(start));
    WriteFile(run + "/pid", std::to_string(::getpid()));
    WriteFile(run + "/argv",
              args);  // last of the start records: its presence means they are all there
    Speak(in.to_stderr);
    Pause(in, dir);
    WriteFile(run + "/end", std::to_string(MonotonicNanos()));
  } else {
    if (in.trap_term) TrapTerm("");
    Speak(in.to_stderr);
    Pause(in, dir);
  }

  if (in.signal != 0) {
    std::signal(in.signal, SIG_DFL);
    std::raise(in.signal);
  }
  return in.exit_status;
}
