// The engine: a small HTTP framework over the server (server.h). It routes requests by method and
// exact, case-sensitive decoded path to handlers, and runs two layers before every handler: the
// request log (one line on standard output per request, after its answer is written), then the
// recovery layer (an exception escaping the handler is reported on standard error and answered
// 500). Unknown paths and methods get 404 "404 page not found", never 405; a GET whose path differs
// from a route only by a trailing slash ("//" for "/") is redirected there with 301.
//
//   engine::Engine e(engine::Options::FromTerminal(/*release=*/true));
//   if (auto added = e.GET("/", "speakd.handler.tts", handler); !added) { /* added.error() */ }
//   auto served = e.Run(":8080");  // returns on a failure, or after StopServing
//   if (!served) log::Fatal("start server error:", served.error());
//
// Register every route before Run. Run serves each connection on a thread of its own, and those
// threads call handlers concurrently; the engine must live until the process ends.
//
// What can fail returns std::expected with the error's text; nothing here throws. An exception
// that escapes a handler is a fault the recovery layer reports, not an error result.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/http.h"
#include "engine/server.h"
#include "engine/stop_request.h"
#include "engine/uri.h"

namespace speakd::engine {

// One request in a handler: read the request, write the answer. The answer is buffered and sent
// only after the handler has returned.
class Context {
 public:
  explicit Context(const Request& request) : request_(request) {}
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  const Request& Req() const { return request_; }
  std::string_view Path() const { return request_.path; }

  // The first value of key in the query string, or "" when it is missing. The query is parsed on
  // the first call (uri.h's ParseQuery) and kept for the rest of the request.
  std::string Query(std::string_view key) const;
  // Same, but nullopt when key is missing.
  std::optional<std::string> GetQuery(std::string_view key) const;
  // The first value of a request header (name without regard to case), or "" when it is missing.
  std::string_view GetHeader(std::string_view name) const;
  // The client's address as the request log shows it.
  std::string ClientIP() const;

  // Sets a response header, replacing any of that name; an empty value removes it.
  void Header(std::string_view name, std::string_view value);
  // Records the status. It can change until the first body write; after that it is fixed.
  void Status(int code);
  // Records the status (unless already fixed) and appends text to the body.
  void String(int code, std::string_view text);
  // A plain-text error: Content-Type "text/plain; charset=utf-8", X-Content-Type-Options
  // "nosniff", the status and text followed by a newline.
  void PlainError(int code, std::string_view text);

  // Whether the body has been written to (so the status is fixed).
  bool Written() const { return written_; }

 private:
  friend class Engine;

  const Request& request_;
  mutable std::optional<QueryPairs> query_;
  Response response_;
  bool written_ = false;
};

using HandlerFunc = std::function<void(Context&)>;
// Runs before routing on every request (an unknown path too): true lets the request on to its
// redirect or route; false means the gate has answered it in the context itself.
using GateFunc = std::function<bool(Context&)>;

// Where the engine writes and what it shows.
struct Options {
  // Release mode prints none of the debug notices (the request log is always written).
  bool release = false;
  // Colour the status and method of the request log.
  bool colour = false;
  // Writers for standard output and standard error; each call hands over whole lines. Empty
  // functions mean the process's own descriptors 1 and 2.
  std::function<void(std::string_view)> out;
  std::function<void(std::string_view)> err;
  // Writes an error record (the server's accept errors, its connection cap being reached), given
  // the message. Empty means the process's logger, so that these lines have the layout of every
  // other record.
  std::function<void(std::string_view)> record;
  // The bounds on all connections together (server.h).
  Limits limits;

  // Release mode as the caller's settings ask; colour when standard output is a terminal and TERM
  // is not "dumb".
  static Options FromTerminal(bool release);
  // The same rule over given values: term as the variable holds it (nullptr when unset),
  // stdout_is_terminal as isatty(1) answers.
  static Options FromTerminal(bool release, const char* term, bool stdout_is_terminal);
};

class Engine {
 public:
  // In debug mode this prints the engine-created warnings.
  explicit Engine(Options options);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Binds handler to method and the exact path, which must start with '/'. name is the handler's
  // internal name for the route notice. Fails, binding nothing, for a path without the leading
  // '/' or a method and path that already have a handler.
  [[nodiscard]] std::expected<void, std::string> Handle(std::string method, std::string path,
                                                        std::string name, HandlerFunc handler);
  [[nodiscard]] std::expected<void, std::string> GET(std::string path, std::string name,
                                                     HandlerFunc handler) {
    return Handle("GET", std::move(path), std::move(name), std::move(handler));
  }

  // Puts gate in front of every request: its refusals are logged like a route's answers and
  // reported by the recovery layer when it throws. At most one gate; set it before Run.
  void Gate(GateFunc gate) { gate_ = std::move(gate); }

  // Listens on addr ("host:port"; an empty host means every interface, IPv4 and IPv6) and serves
  // until that fails. Returns only then, with the error ("listen tcp ...", "accept tcp ..."), or
  // with success after StopServing.
  [[nodiscard]] std::expected<void, std::string> Run(std::string_view addr);

  // Makes Run (or Serve) stop accepting and return success: safe from any thread, also before
  // Run, which then returns as soon as it listens. Connections already accepted are served on.
  void StopServing() { stop_.Request(); }

  // Run in two steps, for callers that need the port first (port 0 picks a free one). Serve
  // returns only on failure, like Run.
  [[nodiscard]] std::expected<void, std::string> Listen(std::string_view addr);
  std::uint16_t Port() const;
  [[nodiscard]] std::expected<void, std::string> Serve();

  // The whole chain for one request, without sockets: the gate, redirect, request log, recovery,
  // handler.
  // Safe to call from several threads at once.
  Response Dispatch(const Request& request) const;

 private:
  struct Route {
    std::string name;
    HandlerFunc handler;
  };

  std::optional<Response> Redirect(const Request& request) const;
  void Recover(Context& c, std::string_view what) const;
  void WriteOut(std::string_view text) const;
  void WriteErr(std::string_view text) const;

  Options options_;
  std::map<std::string, std::map<std::string, Route, std::less<>>, std::less<>> routes_;
  GateFunc gate_;  // empty: every request goes on
  std::unique_ptr<Server> server_;
  StopRequest stop_;  // StopServing's
};

}  // namespace speakd::engine
