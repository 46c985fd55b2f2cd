// speakd: speaks texts aloud. GET /?q=text on the listen address has the text synthesised by the
// cloud speech service and played through mplayer, one text at a time; with SPEAKD_MQTT_URL, texts
// published on an MQTT broker's hermes/tts/say take the same road.
#include <unistd.h>  // environ

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "engine/engine.h"
#include "flags/flags.h"
#include "hermes/bridge.h"
#include "logger/logger.h"
#include "speaker/pieces.h"
#include "speaker/speaker.h"
#include "speakd/access.h"
#include "speakd/broker_say.h"
#include "speakd/settings.h"
#include "speakd/settings_table.h"
#include "speakd/shutdown.h"
#include "speakd/speak_route.h"
#include "speechsdk/voice/client.h"

int main(int argc, char** argv) {
  using namespace speakd;

  // A reader of standard output or error that went away must not end the service: writes then
  // fail with EPIPE, and the logger and the request log go on without that line. First of all,
  // before anything is written or any thread starts; the player gets the default back.
  std::signal(SIGPIPE, SIG_IGN);
  // SIGTERM, SIGINT and SIGHUP end the service cleanly (shutdown.h): blocked here, before any
  // thread starts, and taken by one thread of their own.
  StopSignals stop;

  const flags::Option options[] = {{"addr", ":8080", "server address"}};
  const auto values = flags::ParseOrExit(options, argc, argv);
  const std::string addr = values.at("addr");
  if (addr.empty()) {
    flags::PrintUsage(options, argc, argv);
    return 1;
  }

  // Only now that the command line asks for a service: the credential files are read, then the
  // credentials dropped from the environment (and blanked where /proc/PID/environ shows them)
  // before any thread starts, so the player never inherits them.
  ServiceSettings settings = ReadSettings([](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    return v == nullptr ? std::nullopt : std::optional<std::string>(v);
  });
  ForgetCredentialsInEnvironment();
  // A misspelt name would otherwise be silently without effect.
  for (const std::string& name : UnknownSettings(environ)) {
    log::Error("unknown setting", name, "(ignored)");
  }
  auto client =
      speechsdk::voice::NewVoiceClient(std::move(settings.api_key), std::move(settings.secret_key));
  // A renewal that failed while the held token still works costs no text: it is only recorded.
  client.client()->OnRenewalError = [](const speechsdk::Error& e) {
    log::Error("token renewal error:", e);
  };

  if (auto ok = CheckSettings(settings); !ok) log::Fatal("bad setting:", ok.error());
  if (auto ok = speechsdk::Configure(settings.cloud); !ok) log::Fatal("bad setting:", ok.error());
  auto cache = OpenCache(settings);
  if (!cache) log::Fatal("bad setting:", cache.error());
  auto fallback = FindFallback(settings, std::getenv("PATH"));
  if (!fallback) log::Fatal("bad setting:", fallback.error());

  engine::Options engine_options = engine::Options::FromTerminal(settings.release);
  engine_options.limits = {.max_connections = settings.max_connections,
                           .head_budget = settings.head_budget};
  engine::Engine server(std::move(engine_options));
  // In front of every route, and of the 404 of a path that has none.
  std::optional<AccessKey> key;
  if (!settings.access_token.empty()) {
    key.emplace(settings.access_token);
    server.Gate([&key](engine::Context& c) { return key->Gate(c); });
  }
  // Only the key's digest is kept.
  std::fill(settings.access_token.begin(), settings.access_token.end(), '\0');
  settings.access_token.clear();
  // One Speaker for both ways in: HTTP's texts and the broker's join the same queue.
  Speaker speaker(client, settings.player_timeout);
  if (*cache) speaker.UseCache(std::move(**cache));
  if (!settings.chime.empty()) speaker.UseChime(std::move(settings.chime));
  if (settings.split) speaker.UsePieces(settings.max_text);
  if (*fallback) speaker.UseFallback(std::move(**fallback));
  // The volume set on the broker and the board's state, for both ways in.
  Board board(settings.voice);
  handler h(speaker, settings.voice, settings.mqtt_url.empty() ? nullptr : &board);
  auto route = server.GET("/", "speakd::handler::tts", [&h](engine::Context& c) { h.tts(c); });
  if (!route) log::Fatal("start server error:", route.error());
  const struct {
    const char* method;
    const char* path;
    const char* name;
    void (handler::*serve)(engine::Context&);
  } queue_routes[] = {
      {"GET", "/status", "speakd::handler::status", &handler::status},
      {"GET", "/health", "speakd::handler::health", &handler::health},
      {"POST", "/stop", "speakd::handler::stop", &handler::stop},
      {"POST", "/clear", "speakd::handler::clear", &handler::clear},
  };
  for (const auto& r : queue_routes) {
    auto added = server.Handle(r.method, r.path, r.name,
                               [&h, serve = r.serve](engine::Context& c) { (h.*serve)(c); });
    if (!added) log::Fatal("start server error:", added.error());
  }
  // Texts from a broker: on threads of their own, started before serving and returning at once (a
  // broker that is down is tried again in the background). Declared after the Speaker, which they
  // call, so they end first.
  std::unique_ptr<hermes::Bridge> bridge;
  if (!settings.mqtt_url.empty()) {
    auto started = hermes::Bridge::Start(
        hermes::BrokerSettings{.url = std::move(settings.mqtt_url),
                               .username = std::move(settings.mqtt_username),
                               .password = std::move(settings.mqtt_password),
                               .ca_file = std::move(settings.mqtt_ca_file),
                               .site_id = std::move(settings.site_id),
                               .host_name = {},
                               .discovery_prefix = std::move(settings.ha_discovery),
                               .version = SPEAKD_VERSION,
                               .max_text = settings.split ? settings.max_text : kMaxSynthesisText},
        BrokerQueue(speaker, board));
    if (!started) log::Fatal("bad setting:", started.error());
    bridge = std::move(*started);
    // Each start and end of a text changes the state topic.
    speaker.OnChange([&board, notify = bridge->StateNotifier()](const SpeakError* error) {
      board.Changed(error);
      notify();
    });
  }
  if (auto watching = stop.Watch([&server] { server.StopServing(); }); !watching) {
    log::Fatal("start server error:", watching.error());
  }
  // Returns when listening or serving fails, or once a stop signal came.
  const auto served = server.Run(addr);
  if (served) stop.Finish(speaker, std::move(bridge));
  log::Fatal("start server error:", served.error());
}
