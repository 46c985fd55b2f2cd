// The request parser: Beast's HTTP/1 parser filling the engine's plain Request. Internal: included
// only by server.cpp (the one translation unit of the build that compiles Beast) and by the
// request fuzz target. The fields go straight into Request (Beast's own field container would
// refuse single values above 64 KiB, well inside the header limit) and the body is dropped as it
// is parsed.
#pragma once

#include <boost/beast/http/basic_parser.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "engine/http.h"
#include "engine/server.h"
#include "engine/uri.h"
#include "util/ascii.h"

namespace speakd::engine::wire {

namespace http = boost::beast::http;

class RequestParser : public http::basic_parser<true> {
 public:
  explicit RequestParser(std::string peer) {
    header_limit(static_cast<std::uint32_t>(kMaxHeaderBytes));
    body_limit(boost::none);  // bodies are dropped as they arrive, so any size will do
    request_.peer = std::move(peer);
  }

  // Once the header is done: the request, checked, or the reason it is malformed. Call once.
  [[nodiscard]] std::expected<Request, std::string> Take() {
    Request r = std::move(request_);
    if (r.version < 10 || r.version > 19) return std::unexpected("unsupported protocol version");
    if (hosts_ == 0 && r.version >= 11) return std::unexpected("missing required Host header");
    if (hosts_ > 1) return std::unexpected("too many Host headers");
    // A body framed any other way than by a final chunked coding cannot be delimited here: taken
    // as "no body", its bytes would be read as the next request.
    if (transfer_encoding_ && (!chunked() || !EndsInChunked(*transfer_encoding_))) {
      return std::unexpected("unsupported transfer encoding");
    }
    auto target = ParseTarget(r.target);
    if (!target) return std::unexpected("malformed request target");
    r.path = std::move(target->path);
    r.raw_path = std::move(target->raw_path);
    r.raw_query = std::move(target->raw_query);
    return r;
  }

 private:
  using error_code = boost::beast::error_code;
  using string_view = boost::beast::string_view;

  void on_request_impl(http::verb, string_view method, string_view target, int version,
                       error_code&) override {
    request_.method = std::string(method);
    request_.target = std::string(target);
    request_.version = static_cast<unsigned>(version);
  }
  void on_response_impl(int, string_view, int, error_code&) override {}
  void on_field_impl(http::field name, string_view name_string, string_view value,
                     error_code&) override {
    if (name == http::field::host) ++hosts_;
    if (name == http::field::transfer_encoding) {
      // Several fields make one list, in order.
      transfer_encoding_ = transfer_encoding_ ? *transfer_encoding_ + "," + std::string(value)
                                              : std::string(value);
    }
    request_.headers.emplace_back(std::string(name_string), std::string(value));
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(string_view body, error_code&) override { return body.size(); }
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code&) override {
    return body.size();
  }
  void on_finish_impl(error_code&) override {}

  // Whether a Transfer-Encoding list names chunked last and only there (empty elements aside).
  static bool EndsInChunked(std::string_view list) {
    bool chunked_last = false;
    while (!list.empty()) {
      const std::size_t comma = list.find(',');
      const std::string_view coding = util::Trim(list.substr(0, comma));
      if (!coding.empty()) {
        if (chunked_last) return false;  // a coding after chunked, or chunked twice
        chunked_last = util::EqualsIgnoreCase(coding, "chunked");
      }
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
    return chunked_last;
  }

  Request request_;
  int hosts_ = 0;
  std::optional<std::string> transfer_encoding_;
};

}  // namespace speakd::engine::wire
