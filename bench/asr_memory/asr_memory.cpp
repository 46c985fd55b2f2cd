// Recognises one source against the fake cloud speech service, so that a heap profiler can
// measure what SpeechToText holds at its peak.
//
//   asr_memory file|stream [BYTES]   BYTES (default: the most one request may carry, 10485760)
//                                    of audio from a temporary file (a stream that can seek) or
//                                    from a generated stream that cannot; the fake cloud runs in
//                                    a child process, so that only the client's memory is
//                                    measured here
//   asr_memory serve                 the fake cloud: prints its base address and CA file on one
//                                    line and serves until its standard input closes; also handy
//                                    to try the example programs against
//
// Exits 0 when the fake's text came back, 1 otherwise.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <fstream>
#include <iostream>
#include <istream>
#include <string>
#include <string_view>
#include <vector>

#include "speechsdk/protocol.h"
#include "speechsdk/settings.h"
#include "speechsdk/voice/client.h"
#include "support/fake_cloud.h"
#include "util/spawn.h"

extern char** environ;

namespace {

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

void StopCloud(Child& child) {
  if (child.stop_fd >= 0) close(child.stop_fd);
  if (child.pid > 0) waitpid(child.pid, nullptr, 0);
}

// Starts `self serve` and reads the line it prints; the error says what failed.
[[nodiscard]] std::expected<Child, std::string> StartCloud(const char* self) {
  int to_child[2];
  int from_child[2];
  if (pipe(to_child) != 0) return std::unexpected("cannot make a pipe");
  if (pipe(from_child) != 0) {
    close(to_child[0]);
    close(to_child[1]);
    return std::unexpected("cannot make a pipe");
  }
  char serve[] = "serve";
  char* argv[] = {const_cast<char*>(self), serve, nullptr};
  Child child;
  int rc = 0;
  {
    speakd::util::SpawnFileActions actions;
    actions.Dup2(to_child[0], STDIN_FILENO);
    actions.Dup2(from_child[1], STDOUT_FILENO);
    actions.Close(to_child[1]);
    actions.Close(from_child[0]);
    rc = actions.Error();
    if (rc == 0) rc = posix_spawn(&child.pid, self, actions.Get(), nullptr, argv, environ);
  }
  close(to_child[0]);
  close(from_child[1]);
  child.stop_fd = to_child[1];
  std::string line;
  if (rc == 0) {
    char c = 0;
    while (read(from_child[0], &c, 1) == 1 && c != '\n') line += c;
  }
  close(from_child[0]);
  const auto space = line.find(' ');
  if (space == std::string::npos) {
    StopCloud(child);
    return std::unexpected(rc != 0 ? "cannot run " + std::string(self)
                                   : "the fake cloud did not say where it listens");
  }
  child.base_url = line.substr(0, space);
  child.ca_file = line.substr(space + 1);
  return child;
}

// Writes n counting bytes to a fresh temporary file and returns its path.
[[nodiscard]] std::expected<std::string, std::string> WriteSource(std::uint64_t n) {
  const char* dir = std::getenv("TMPDIR");
  std::string path = std::string(dir && *dir ? dir : "/tmp") + "/asr-memory-XXXXXX";
  const int fd = mkstemp(path.data());
  if (fd < 0) return std::unexpected("cannot create " + path);
  close(fd);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  speakd::testing::CountingAudio source(n);
  if (n > 0) out << &source;  // inserting nothing at all would count as a failure
  out.close();
  if (!out) {
    std::remove(path.c_str());
    return std::unexpected("cannot write " + path);
  }
  return path;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "serve") return Serve();
  std::uint64_t bytes = speechsdk::protocol::kMaxAudioBytes;
  if (argc > 2) std::from_chars(argv[2], argv[2] + std::string_view(argv[2]).size(), bytes);
  if ((mode != "file" && mode != "stream") || argc > 3) {
    std::cerr << "usage: " << argv[0] << " file|stream [BYTES] | serve\n";
    return 2;
  }

  auto child = StartCloud(argv[0]);
  if (!child) {
    std::cerr << argv[0] << ": " << child.error() << "\n";
    return 1;
  }
  speechsdk::Settings settings;
  settings.TokenBaseURL = settings.ASRBaseURL = child->base_url;
  settings.CAFile = child->ca_file;
  if (auto configured = speechsdk::Configure(settings); !configured) {
    std::cerr << argv[0] << ": " << configured.error().Text() << "\n";
    StopCloud(*child);
    return 1;
  }
  auto voice = speechsdk::voice::NewVoiceClient("bench-id", "bench-secret");

  speechsdk::Result<std::vector<std::string>> texts = std::vector<std::string>{};
  if (mode == "file") {
    const auto path = WriteSource(bytes);
    if (!path) {
      std::cerr << argv[0] << ": " << path.error() << "\n";
      StopCloud(*child);
      return 1;
    }
    std::ifstream file(*path, std::ios::binary);
    texts = voice.SpeechToText(file);
    std::remove(path->c_str());
  } else {
    speakd::testing::CountingAudio source(bytes);
    std::istream stream(&source);
    texts = voice.SpeechToText(stream);
  }
  StopCloud(*child);

  if (!texts) {
    std::cerr << argv[0] << ": " << texts.error().Text() << "\n";
    return 1;
  }
  const bool ok = *texts == std::vector<std::string>{"fake text"};
  std::cout << mode << " source of " << bytes << " bytes: " << (ok ? "recognised" : "wrong answer")
            << "\n";
  return ok ? 0 : 1;
}
