#include "engine/engine.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <stdexcept>

#include "engine/console.h"
#include "engine/server.h"
#include "logger/logger.h"
#include "util/ascii.h"
#include "util/fd.h"

namespace speakd::engine {
namespace {

constexpr std::string_view kNotFoundBody = "404 page not found";

// Hands text to writer, or without one to descriptor fd. The console is the last place to report
// to: a failed write there has nowhere else to go.
void WriteTo(const std::function<void(std::string_view)>& writer, int fd, std::string_view text) {
  if (writer) {
    writer(text);
  } else {
    static_cast<void>(util::WriteAll(fd, text));
  }
}

// The frames of the calling thread, one per line, as the C library names them.
std::string StackTrace() {
  void* frames[64];
  const int n = ::backtrace(frames, 64);
  char** names = ::backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (names != nullptr) {
      out += names[i];
    } else {
      out += "?";
    }
    out += '\n';
  }
  std::free(names);
  return out;
}

// Whether the body reads as text: no byte that only binary data uses, in its first 512 bytes.
bool LooksLikeText(std::string_view body) {
  for (const char ch : body.substr(0, 512)) {
    const auto b = static_cast<unsigned char>(ch);
    if (b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F)) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::optional<std::string_view> FindHeader(const Headers& headers, std::string_view name) {
  for (const auto& [n, v] : headers) {
    if (util::EqualsIgnoreCase(n, name)) return std::string_view(v);
  }
  return std::nullopt;
}

// --- Context ---

std::optional<std::string> Context::GetQuery(std::string_view key) const {
  if (!query_) query_ = ParseQuery(request_.raw_query);
  const auto v = FirstValue(*query_, key);
  if (!v) return std::nullopt;
  return std::string(*v);
}

std::string Context::Query(std::string_view key) const { return GetQuery(key).value_or(""); }

std::string_view Context::GetHeader(std::string_view name) const {
  return FindHeader(request_.headers, name).value_or("");
}

std::string Context::ClientIP() const { return ClientAddress(request_); }

void Context::Header(std::string_view name, std::string_view value) {
  auto& h = response_.headers;
  std::erase_if(h, [&](const auto& f) { return util::EqualsIgnoreCase(f.first, name); });
  if (!value.empty()) h.emplace_back(name, value);
}

void Context::Status(int code) {
  // A code outside 100..999 cannot be sent; like any other fault in a handler it ends in 500.
  if (code < 100 || code > 999) {
    throw std::invalid_argument("invalid status code " + std::to_string(code));
  }
  if (!written_) response_.status = code;
}

void Context::String(int code, std::string_view text) {
  Status(code);
  written_ = true;
  response_.body += text;
}

void Context::PlainError(int code, std::string_view text) {
  Header("Content-Type", "text/plain; charset=utf-8");
  Header("X-Content-Type-Options", "nosniff");
  String(code, text);
  response_.body += '\n';
}

// --- Engine ---

Options Options::FromTerminal(bool release) {
  return FromTerminal(release, std::getenv("TERM"), ::isatty(STDOUT_FILENO) == 1);
}

Options Options::FromTerminal(bool release, const char* term, bool stdout_is_terminal) {
  Options o;
  o.release = release;
  o.colour = stdout_is_terminal && !(term != nullptr && std::string_view(term) == "dumb");
  return o;
}

Engine::Engine(Options options) : options_(std::move(options)) {
  if (!options_.release) WriteOut(EngineCreatedNotice());
}

Engine::~Engine() = default;

void Engine::WriteOut(std::string_view text) const { WriteTo(options_.out, STDOUT_FILENO, text); }

void Engine::WriteErr(std::string_view text) const { WriteTo(options_.err, STDERR_FILENO, text); }

std::expected<void, std::string> Engine::Handle(std::string method, std::string path,
                                                std::string name, HandlerFunc handler) {
  if (!path.starts_with('/')) return std::unexpected("path must begin with '/': " + path);
  auto& paths = routes_[method];
  if (paths.contains(path)) {
    return std::unexpected("a handler is already registered for " + method + " " + path);
  }
  if (!options_.release) WriteOut(RouteNotice(method, path, name));
  paths.emplace(std::move(path), Route{std::move(name), std::move(handler)});
  return {};
}

std::expected<void, std::string> Engine::Listen(std::string_view addr) {
  if (!server_) {
    RecordWriter record = options_.record;
    if (!record) record = [](std::string_view message) { log::Error(message); };
    server_ = std::make_unique<Server>([this](const Request& r) { return Dispatch(r); },
                                       [this](std::string_view text) { WriteErr(text); },
                                       std::move(record), options_.limits);
  }
  return server_->Listen(addr);
}

std::uint16_t Engine::Port() const { return server_ ? server_->Port() : 0; }

std::expected<void, std::string> Engine::Serve() {
  std::expected<void, std::string> served = std::unexpected("http: Serve called before Listen");
  if (server_) served = server_->Serve(&stop_);
  if (!served && !options_.release) WriteErr(ServeErrorNotice(served.error()));
  return served;
}

std::expected<void, std::string> Engine::Run(std::string_view addr) {
  if (!options_.release) WriteOut(ListeningNotice(addr));
  if (auto listening = Listen(addr); !listening) {
    if (!options_.release) WriteErr(ServeErrorNotice(listening.error()));
    return listening;
  }
  return Serve();
}

// A path that misses a route of its method only by a trailing slash is sent to that route: 301
// for GET, 307 (which keeps the method and body) for the others. Such requests are not logged.
std::optional<Response> Engine::Redirect(const Request& r) const {
  const auto paths = routes_.find(r.method);
  if (paths == routes_.end() || paths->second.contains(r.path)) return std::nullopt;
  const std::string_view path = r.path;
  std::string location;
  if (path.size() > 1 && path.ends_with('/') &&
      paths->second.contains(path.substr(0, path.size() - 1))) {
    // The raw path ends in '/' or in the escape that decoded to it.
    const std::string_view raw = r.raw_path;
    location = raw.substr(0, raw.size() - (raw.ends_with('/') ? 1 : 3));
  } else if (paths->second.contains(r.path + "/")) {
    location = r.raw_path + "/";
  } else {
    return std::nullopt;
  }
  if (!r.raw_query.empty()) location += "?" + r.raw_query;
  Response res;
  res.status = r.method == "GET" ? 301 : 307;
  res.headers.emplace_back("Location", std::move(location));
  return res;
}

void Engine::Recover(Context& c, std::string_view what) const {
  const std::string dump = options_.release ? std::string() : RequestDump(c.Req());
  WriteErr(FaultReport(ToLocalTime(std::chrono::system_clock::now()), dump, what, StackTrace()));
  if (!c.Written()) c.response_.status = 500;
}

Response Engine::Dispatch(const Request& request) const {
  // Behind a gate, only a request it let through is redirected, so that a refused one learns
  // nothing about the routes.
  if (!gate_) {
    if (auto redirect = Redirect(request)) return std::move(*redirect);
  }

  // The layers every route runs behind, in order: the request log (timing here, its line once the
  // answer is sent), recovery (the try below), the gate, then the route's handler or the 404.
  const auto start = std::chrono::steady_clock::now();
  Context c(request);

  try {
    const bool refused = gate_ && !gate_(c);
    if (gate_ && !refused) {
      if (auto redirect = Redirect(request)) return std::move(*redirect);
    }
    const auto paths = routes_.find(request.method);
    const Route* route = nullptr;
    if (paths != routes_.end()) {
      if (const auto it = paths->second.find(request.path); it != paths->second.end()) {
        route = &it->second;
      }
    }
    if (refused) {
      // The gate's answer stands.
    } else if (route != nullptr) {
      route->handler(c);
    } else {
      c.Header("Content-Type", "text/plain");
      c.String(404, kNotFoundBody);
    }
#if defined(__GLIBCXX__)
  } catch (const abi::__forced_unwind&) {
    throw;  // thread cancellation must unwind on (only libstdc++ lets catch (...) see it)
#endif
  } catch (const std::exception& e) {
    Recover(c, e.what());
  } catch (...) {
    Recover(c, "unknown exception");
  }

  const auto elapsed = std::chrono::steady_clock::now() - start;
  Response res = std::move(c.response_);
  if (!res.body.empty() && !FindHeader(res.headers, "Content-Type")) {
    res.headers.emplace_back("Content-Type", LooksLikeText(res.body) ? "text/plain; charset=utf-8"
                                                                     : "application/octet-stream");
  }
  RequestLogEntry entry;
  entry.time = ToLocalTime(std::chrono::system_clock::now());
  entry.status = res.status;
  entry.elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed);
  const std::string client = ClientAddress(request);
  entry.client = client;
  entry.method = request.method;
  entry.path = request.path;
  entry.query = request.raw_query;
  res.on_sent = [this, line = RequestLogLine(entry, options_.colour)] { WriteOut(line); };
  return res;
}

}  // namespace speakd::engine
