// One whole request through the server's parser and the engine's routing and layers, no sockets.
#include <boost/asio/buffer.hpp>
#include <cstdint>
#include <cstdlib>

#include "engine/engine.h"
#include "wire.h"

// Feeds the input to the parser in a single put, dispatches a completed request to one shared
// engine, and aborts on any status but 200, 301 or 404.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace speakd::engine;
  // Built on the first input and never freed, so later inputs reuse the engine and its one route.
  static Engine* const engine = [] {
    Options quiet{.release = true, .out = [](std::string_view) {}, .err = [](std::string_view) {}};
    auto* e = new Engine(std::move(quiet));
    if (!e->GET("/", "fuzz.ok", [](Context& c) { c.String(200, c.Query("q")); })) std::abort();
    return e;
  }();
  wire::RequestParser parser("127.0.0.1");
  boost::beast::error_code ec;
  parser.put(boost::asio::buffer(data, size), ec);
  if (ec || !parser.is_header_done()) return 0;
  const auto request = parser.Take();
  if (!request) return 0;
  Response res = engine->Dispatch(*request);
  if (res.status != 200 && res.status != 301 && res.status != 404) std::abort();
  // No connection sends the response here, so its optional hook is run by hand.
  if (res.on_sent) res.on_sent();
  return 0;
}
