// Recognises one source against the fake cloud speech service, so that a heap profiler can
// measure what SpeechToText holds at its peak.
//
//   asr_memory file|stream [BYTES]   BYTES (default 10485760) of audio from a temporary file
//                                    (a stream that can seek) or from a generated stream that
//                                    cannot; the fake cloud runs in a child process, so that
//                                    only the client's memory is measured here
//   asr_memory serve                 the fake cloud: prints its base address and CA file on one
//                                    line and serves until its standard input closes; also handy
//                                    to try the example programs against
//
// Exits 0 when the fake's text came back, 1 otherwise.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <istream>
#include <sstream>
#include <streambuf>
#include <string>
#include <string_view>
#include <vector>

#include "speechsdk/settings.h"
#include "speechsdk/voice/client.h"
#include "support/fake_cloud.h"

extern char** environ;

namespace {

// Bytes counting 0, 1, ..., 255, 0, ... from a small buffer; cannot seek.
class GeneratedSource : public std::streambuf {
 public:
  explicit GeneratedSource(std::uint64_t n) : left_(n) {}

 protected:
  int_type underflow() override {
    if (left_ == 0) return traits_type::eof();
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left_, sizeof piece_));
    for (std::size_t i = 0; i < n; ++i) piece_[i] = static_cast<char>(next_++);
    left_ -= n;
    setg(piece_, piece_, piece_ + n);
    return traits_type::to_int_type(piece_[0]);
  }

 private:
  std::uint64_t left_;
  unsigned char next_ = 0;
  char piece_[4096];
};

int Serve() {
  speakd::testing::FakeCloud cloud;
  std::cout << cloud.BaseURL() << " " << cloud.CAFile() << std::endl;
  std::string ignored;
  while (std::getline(std::cin, ignored)) {
  }
  return 0;
}

// The fake cloud in a child process: its base address and CA file, and the pipe whose closing
// stops it.
struct Child {
  pid_t pid = -1;
  int stop_fd = -1;
  std::string base_url;
  std::string ca_file;
};

bool StartCloud(const char* self, Child& child) {
  int to_child[2];
  int from_child[2];
  if (pipe(to_child) != 0 || pipe(from_child) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, to_child[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, from_child[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, to_child[1]);
  posix_spawn_file_actions_addclose(&actions, from_child[0]);
  char serve[] = "serve";
  char* argv[] = {const_cast<char*>(self), serve, nullptr};
  const int rc = posix_spawn(&child.pid, self, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(to_child[0]);
  close(from_child[1]);
  child.stop_fd = to_child[1];
  if (rc != 0) return false;
  std::string line;
  char c = 0;
  while (read(from_child[0], &c, 1) == 1 && c != '\n') line += c;
  close(from_child[0]);
  const auto space = line.find(' ');
  if (space == std::string::npos) return false;
  child.base_url = line.substr(0, space);
  child.ca_file = line.substr(space + 1);
  return true;
}

void StopCloud(Child& child) {
  if (child.stop_fd >= 0) close(child.stop_fd);
  if (child.pid > 0) waitpid(child.pid, nullptr, 0);
}

// Writes n counting bytes to a fresh temporary file and returns its path.
std::string WriteSource(std::uint64_t n) {
  const char* dir = std::getenv("TMPDIR");
  std::string path = std::string(dir && *dir ? dir : "/tmp") + "/asr-memory-XXXXXX";
  const int fd = mkstemp(path.data());
  if (fd < 0) return "";
  close(fd);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  char piece[4096];
  for (std::uint64_t written = 0; out && written < n;) {
    const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(n - written, sizeof piece));
    for (std::size_t i = 0; i < size; ++i) piece[i] = static_cast<char>((written + i) % 256);
    out.write(piece, static_cast<std::streamsize>(size));
    written += size;
  }
  out.close();
  return out ? path : "";
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "serve") return Serve();
  std::uint64_t bytes = 10485760;
  if (argc > 2) std::from_chars(argv[2], argv[2] + std::string_view(argv[2]).size(), bytes);
  if ((mode != "file" && mode != "stream") || argc > 3) {
    std::cerr << "usage: " << argv[0] << " file|stream [BYTES] | serve\n";
    return 2;
  }

  Child child;
  if (!StartCloud(argv[0], child)) {
    std::cerr << argv[0] << ": cannot start the fake cloud\n";
    StopCloud(child);
    return 1;
  }
  speechsdk::Settings settings;
  settings.TokenBaseURL = settings.ASRBaseURL = child.base_url;
  settings.CAFile = child.ca_file;
  if (!speechsdk::Configure(settings).has_value()) return 1;
  auto voice = speechsdk::voice::NewVoiceClient("bench-id", "bench-secret");

  speechsdk::Result<std::vector<std::string>> texts = std::vector<std::string>{};
  std::string path;
  if (mode == "file") {
    path = WriteSource(bytes);
    if (path.empty()) {
      std::cerr << argv[0] << ": cannot write the source to a temporary file\n";
      StopCloud(child);
      return 1;
    }
    std::ifstream file(path, std::ios::binary);
    texts = voice.SpeechToText(file);
  } else {
    GeneratedSource source(bytes);
    std::istream stream(&source);
    texts = voice.SpeechToText(stream);
  }
  if (!path.empty()) std::remove(path.c_str());
  StopCloud(child);

  if (!texts) {
    std::cerr << argv[0] << ": " << texts.error().Text() << "\n";
    return 1;
  }
  const bool ok = *texts == std::vector<std::string>{"fake text"};
  std::cout << mode << " source of " << bytes << " bytes: " << (ok ? "recognised" : "wrong answer")
            << "\n";
  return ok ? 0 : 1;
}
