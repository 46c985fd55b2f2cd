// speech-cloud-standin: the cloud speech service's token, synthesis and recognition operations on
// a loopback address, so that speakd runs whole on one machine without cloud credentials. The
// audio is real: espeak-ng and lame make it, and pocketsphinx recognises English speech. It prints
// the settings speakd needs on standard output, then serves until SIGINT or SIGTERM.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "cloudsim/server.h"
#include "flags/flags.h"
#include "standin/options.h"
#include "standin/speech.h"
#include "standin/standin.h"
#include "standin/state.h"

namespace {

using namespace speakd;

constexpr const char* kName = "speech-cloud-standin";

// Pipes made later must not land on the standard descriptors, which the children's are built on.
void OpenStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) < 0) ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
  }
}

// One line per request on standard error; bodies are never shown (a token answer holds a token).
void LogRequest(const cloudsim::Request& request, const cloudsim::Answer& answer) {
  std::fprintf(stderr, "%s: %s %s -> %d %s, %zu bytes%s\n", kName, request.method.c_str(),
               std::string(cloudsim::PathOf(request.target)).c_str(), answer.status,
               answer.content_type.value_or("-").c_str(), answer.body.size(),
               std::string(standin::LogNote(request)).c_str());
}

int Fail(const std::string& text) {
  std::fprintf(stderr, "%s: %s\n", kName, text.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  OpenStandardDescriptors();
  const auto options = standin::CommandLineOptions();
  const auto values = flags::ParseOrExit(options, argc, argv);
  auto config = standin::MakeConfig(values, [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    return v == nullptr ? std::nullopt : std::optional<std::string>(v);
  });
  // The credentials now live in the configuration only; the children get PATH alone anyway.
  ::unsetenv("SPEAKD_API_KEY");
  ::unsetenv("SPEAKD_SECRET_KEY");
  if (!config) {
    std::fprintf(stderr, "%s: %s\n", kName, config.error().c_str());
    return 2;
  }

  // SIGINT and SIGTERM are taken by sigwait below; blocking them before any thread starts keeps
  // every thread from being interrupted by them. A shell script starts background programs with
  // SIGINT ignored: the default is restored so that Ctrl-C reaches sigwait all the same.
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGINT, SIG_DFL);
  ::signal(SIGTERM, SIG_DFL);
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  if (auto recognizer = standin::CheckRecognizer(config->model_dir); !recognizer) {
    return Fail(recognizer.error());
  }
  auto tls = config->cert_file.empty()
                 ? standin::PrepareStateDirectory(config->state_dir)
                 : standin::LoadGivenCertificate(config->cert_file, config->key_file);
  if (!tls) return Fail(tls.error());

  standin::CloudStandIn cloud(std::move(config->credentials), &standin::SynthesizeMp3,
                              standin::EnglishRecognizer(config->model_dir));
  auto server = cloudsim::Server::Start(cloudsim::ServerOptions{.address = config->listen.address,
                                                                .port = config->listen.port,
                                                                .tls = std::move(tls->identity),
                                                                .body_limit = 16 * 1024 * 1024},
                                        [&cloud](const cloudsim::Request& request) {
                                          cloudsim::Answer answer = cloud.Handle(request);
                                          LogRequest(request, answer);
                                          return answer;
                                        });
  if (!server) return Fail(server.error());

  const standin::Endpoint actual{.address = config->listen.address, .port = server->Port()};
  // Standard output carries the settings alone, one NAME=value a line, so that a shell can take
  // them as they are (eval, export, a sourced file); what is said to a person goes to stderr.
  std::fprintf(stderr,
               "%s: serving on %s until interrupted; a speak service needs the settings printed "
               "on standard output\n",
               kName, standin::BaseURL(actual).c_str());
  std::fputs(standin::ServiceSettings(actual, tls->ca_file).c_str(), stdout);
  std::fflush(stdout);

  int signal_number = 0;
  while (sigwait(&stop_signals, &signal_number) != 0) {
  }
  std::fprintf(stderr, "%s: stopping\n", kName);
  server->Stop();
  return 0;
}
