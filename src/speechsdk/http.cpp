#include "http.h"

#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <limits>
#include <memory>
#include <mutex>
#include <string>

#include "answer_body.h"
#include "proxy.h"
#include "speechsdk/protocol.h"
#include "speechsdk/settings.h"
#include "util/ascii.h"

namespace speechsdk::internal {
namespace {

using Clock = std::chrono::steady_clock;
// "speechsdk/MAJOR.MINOR" of the project's version, set by the build.
constexpr const char* kUserAgent = SPEECHSDK_USER_AGENT;
constexpr long kKeepAliveSeconds = 30;
constexpr long kIdleConnectionSeconds = 90;
constexpr long kMaxConnections = 100;

// The process-wide part of the HTTP client: a libcurl share handle holding the connection cache,
// the cookie store, the DNS cache and TLS sessions. libcurl calls Lock/Unlock around every use of
// shared data, which makes the share usable from easy handles on any number of threads.
class SharedClient {
 public:
  static SharedClient& Get() {
    static SharedClient client;  // initialised exactly once, even when first used concurrently
    return client;
  }

  CURLSH* handle() const { return share_; }

  ~SharedClient() { curl_share_cleanup(share_); }
  SharedClient(const SharedClient&) = delete;
  SharedClient& operator=(const SharedClient&) = delete;

 private:
  SharedClient() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    share_ = curl_share_init();
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &Lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &Unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    for (auto data : {CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_COOKIE, CURL_LOCK_DATA_DNS,
                      CURL_LOCK_DATA_SSL_SESSION}) {
      curl_share_setopt(share_, CURLSHOPT_SHARE, data);
    }
  }

  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<SharedClient*>(self)->locks_[static_cast<std::size_t>(data)].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<SharedClient*>(self)->locks_[static_cast<std::size_t>(data)].unlock();
  }

  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
  CURLSH* share_ = nullptr;
};

// Owners of the libcurl handles of one exchange. An easy handle is used by one thread at a time.
using EasyHandle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using HeaderList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;
using URLHandle = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;
// A multi handle drives one transfer at a time; connections still live in the share.
using MultiHandle = std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)>;

// What the callbacks of one request collect.
struct Exchange {
  CURL* curl = nullptr;
  Response response;
  AnswerBody body{kMaxBodyBytes};
  bool body_started = false;  // the body's first piece has arrived
  char errbuf[CURL_ERROR_SIZE] = {};  // libcurl's own words for a failure
  int status_line_code = 0;
  bool headers_done = false;           // the final answer's header block is complete
  const BodyWanted* wanted = nullptr;  // asked once the header block is complete
  bool body_unread = false;            // the transfer was stopped at the header block
  bool too_large = false;
  bool tls = false;
  std::vector<curl_socket_t> sockets;
  std::optional<Clock::time_point> connected_at;
  std::chrono::milliseconds handshake_limit{0};
  bool handshake_timed_out = false;
};

// A header line without its line end and the white space around it.
constexpr std::string_view TrimSpace(std::string_view s) {
  return speakd::util::Trim(s, " \t\r\n");
}

std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto& x = *static_cast<Exchange*>(user);
  const std::size_t n = size * count;
  const std::string_view line = TrimSpace(std::string_view(data, n));
  if (line.starts_with("HTTP/")) {  // a new answer (after 1xx ones): start afresh
    x.response.headers.clear();
    x.headers_done = false;
    const auto space = line.find(' ');
    x.status_line_code = space == std::string_view::npos ? 0 : std::atoi(line.data() + space + 1);
  } else if (line.empty()) {
    x.headers_done = x.status_line_code >= 200;
    x.response.status = x.status_line_code;
    if (x.headers_done && x.wanted != nullptr && !(*x.wanted)(x.response)) {
      x.body_unread = true;
      return 0;  // stops the transfer; libcurl closes a connection whose transfer was cut short
    }
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    x.response.headers.emplace_back(std::string(TrimSpace(line.substr(0, colon))),
                                    std::string(TrimSpace(line.substr(colon + 1))));
  }
  return n;
}

std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto& x = *static_cast<Exchange*>(user);
  const std::size_t n = size * count;
  if (!x.body_started) {
    x.body_started = true;
    curl_off_t length = -1;  // what the answer announced; -1 when it did not
    curl_easy_getinfo(x.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    x.body.Expect(length >= 0 ? std::optional(static_cast<std::uint64_t>(length)) : std::nullopt);
  }
  if (!x.body.Append(std::string_view(data, n))) {
    x.too_large = true;
    return 0;  // stops the transfer
  }
  return n;
}

std::optional<ConnectionSeam>& Seam() {
  static std::optional<ConnectionSeam> seam;
  return seam;
}

int OnConnected(void* seam, char*, char*, int, int) {
  static_cast<const ConnectionSeam*>(seam)->connected();
  return CURL_PREREQFUNC_OK;
}

// Records the sockets a transfer opens, so that the handshake watch can see when one connects.
// (No close callback: libcurl keeps it with the connection, which outlives this exchange.)
curl_socket_t OnOpenSocket(void* user, curlsocktype, curl_sockaddr* address) {
  auto& x = *static_cast<Exchange*>(user);
  const curl_socket_t fd =
      socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (fd != CURL_SOCKET_BAD) x.sockets.push_back(fd);
  return fd;
}

// Whether a TLS handshake has run longer than its limit: a new TCP connection is up but the
// request has not been sent yet.
bool HandshakeTooLong(Exchange& x) {
  if (!x.tls || x.sockets.empty()) return false;
  curl_off_t request_sent_us = 0;
  curl_easy_getinfo(x.curl, CURLINFO_PRETRANSFER_TIME_T, &request_sent_us);
  if (request_sent_us != 0) return false;
  const auto now = Clock::now();
  if (!x.connected_at) {
    for (const curl_socket_t fd : x.sockets) {
      sockaddr_storage peer{};
      socklen_t len = sizeof peer;
      if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0) {
        x.connected_at = now;
        break;
      }
    }
  }
  return x.connected_at && now - *x.connected_at > x.handshake_limit;
}

// libcurl takes time limits as a long count of milliseconds; a 32-bit long holds less than 25 days
// of them, so a longer limit becomes the longest it can hold rather than a wrapped value.
long CurlMilliseconds(std::chrono::milliseconds d) {
  return static_cast<long>(
      std::clamp<std::int64_t>(d.count(), 0, std::numeric_limits<long>::max()));
}

// Runs the transfer of one easy handle to its end; a failure gives its cause in words. libcurl
// limits connecting as a whole but not the TLS handshake on its own, so the transfer runs in a
// short multi loop that watches it.
[[nodiscard]] std::expected<void, std::string> Run(Exchange& x) {
  const MultiHandle multi(curl_multi_init(), &curl_multi_cleanup);
  if (!multi) return std::unexpected("cannot create an HTTP handle");
  if (const CURLMcode added = curl_multi_add_handle(multi.get(), x.curl); added != CURLM_OK) {
    return std::unexpected(curl_multi_strerror(added));
  }
  CURLcode result = CURLE_OK;
  CURLMcode multi_failure = CURLM_OK;
  for (bool done = false; !done;) {
    int running = 0;
    multi_failure = curl_multi_perform(multi.get(), &running);
    if (multi_failure != CURLM_OK) break;
    int queued = 0;
    while (const CURLMsg* msg = curl_multi_info_read(multi.get(), &queued)) {
      if (msg->msg == CURLMSG_DONE) {
        result = msg->data.result;
        done = true;
      }
    }
    if (done || running == 0) break;
    if (HandshakeTooLong(x)) {
      x.handshake_timed_out = true;
      break;
    }
    multi_failure = curl_multi_poll(multi.get(), nullptr, 0, 100, nullptr);
    if (multi_failure != CURLM_OK) break;
  }
  curl_multi_remove_handle(multi.get(), x.curl);
  if (x.too_large) {
    return std::unexpected("answer body larger than " + std::to_string(kMaxBodyBytes) + " bytes");
  }
  if (x.handshake_timed_out) return std::unexpected("TLS handshake timeout");
  if (multi_failure != CURLM_OK) return std::unexpected(curl_multi_strerror(multi_failure));
  if (result != CURLE_OK) {
    return std::unexpected(x.errbuf[0] != '\0' ? x.errbuf : curl_easy_strerror(result));
  }
  return {};
}

// A failed exchange names the method it started with (every exchange starts as a POST, even when a
// redirect turned it into a GET) and the address it was at.
Error TransportError(const std::string& url, std::string_view cause) {
  return Error("Post \"" + url + "\": " + std::string(cause));
}

struct Hop {
  std::string method;
  std::string url;
  std::string_view content_type;
  std::string_view body;
};

// One request and its answer, without following redirects. A failure before the answer's headers
// are complete is an error; one while reading its body is recorded in Response::body.
[[nodiscard]] Result<Response> Perform(const Hop& hop, const Settings& settings,
                                       Clock::time_point deadline, const BodyWanted& wanted) {
  const auto parts = SplitURL(hop.url);
  if (!parts || (parts->scheme != "http" && parts->scheme != "https")) {
    return std::unexpected(TransportError(hop.url, "unsupported URL"));
  }
  const auto remaining =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (remaining.count() <= 0) {
    return std::unexpected(TransportError(hop.url, "time limit exceeded"));
  }

  EasyHandle easy(curl_easy_init(), &curl_easy_cleanup);
  if (!easy) return std::unexpected(TransportError(hop.url, "cannot create an HTTP handle"));
  CURL* c = easy.get();
  Exchange x;
  x.curl = c;
  x.tls = parts->scheme == "https";
  x.handshake_limit = settings.TLSHandshakeTimeout;
  x.wanted = &wanted;

  // Only the headers we mean to send: libcurl would add Accept and, for larger bodies, Expect.
  HeaderList headers(nullptr, &curl_slist_free_all);
  auto add_header = [&headers](const std::string& line) {
    headers.reset(curl_slist_append(headers.release(), line.c_str()));
  };
  add_header("Accept:");
  add_header("Expect:");
  if (hop.method == "POST") add_header("Content-Type: " + std::string(hop.content_type));
  // Nor Proxy-Connection, which libcurl adds to a CONNECT and to a request sent to a proxy as it
  // is: an entry without a value removes it. These go to the proxy only.
  HeaderList proxy_headers(curl_slist_append(nullptr, "Proxy-Connection:"), &curl_slist_free_all);
  const std::string proxy = ProxyFor(parts->scheme, parts->host, parts->port);

  // Every option is checked: with one this libcurl refused, the request would not be the one
  // meant (its peer unverified, say, or without its time limit), so it is not sent at all.
  CURLcode setup = CURLE_OK;
  const auto set = [&setup](CURLcode rc) {
    if (setup == CURLE_OK) setup = rc;
  };
  if (const auto& seam = Seam()) {
    set(curl_easy_setopt(c, CURLOPT_ABSTRACT_UNIX_SOCKET, seam->socket_name.c_str()));
    set(curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, &OnConnected));
    set(curl_easy_setopt(c, CURLOPT_PREREQDATA, &*seam));
    set(curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L));
    set(curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L));
  } else {
    set(curl_easy_setopt(c, CURLOPT_SHARE, SharedClient::Get().handle()));
  }
  set(curl_easy_setopt(c, CURLOPT_URL, hop.url.c_str()));
  set(curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https"));
  set(curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L));
  set(curl_easy_setopt(c, CURLOPT_ERRORBUFFER, x.errbuf));
  set(curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)));
  set(curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, CurlMilliseconds(remaining)));
  set(curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                       CurlMilliseconds(std::min(remaining, settings.ConnectTimeout))));
  set(curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L));
  set(curl_easy_setopt(c, CURLOPT_TCP_KEEPIDLE, kKeepAliveSeconds));
  set(curl_easy_setopt(c, CURLOPT_TCP_KEEPINTVL, kKeepAliveSeconds));
  set(curl_easy_setopt(c, CURLOPT_MAXAGE_CONN, kIdleConnectionSeconds));
  set(curl_easy_setopt(c, CURLOPT_MAXCONNECTS, kMaxConnections));
  set(curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L));
  set(curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L));
  set(curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L));
  if (!settings.CAFile.empty()) {
    set(curl_easy_setopt(c, CURLOPT_CAINFO, settings.CAFile.c_str()));
    set(curl_easy_setopt(c, CURLOPT_CAPATH, nullptr));
  }
  set(curl_easy_setopt(c, CURLOPT_PROXY, proxy.c_str()));  // "" means a direct connection
  set(curl_easy_setopt(c, CURLOPT_COOKIEFILE, ""));        // turns the (shared) cookie store on
  set(curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "gzip"));
  set(curl_easy_setopt(c, CURLOPT_USERAGENT, kUserAgent));
  set(curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get()));
  set(curl_easy_setopt(c, CURLOPT_HEADEROPT, CURLHEADER_SEPARATE));
  set(curl_easy_setopt(c, CURLOPT_PROXYHEADER, proxy_headers.get()));
  // A proxy's answer to CONNECT is not the service's: it stays out of the header callback.
  set(curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L));
  set(curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, &OnOpenSocket));
  set(curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, &x));
  set(curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &OnHeader));
  set(curl_easy_setopt(c, CURLOPT_HEADERDATA, &x));
  set(curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &OnBody));
  set(curl_easy_setopt(c, CURLOPT_WRITEDATA, &x));
  if (hop.method == "POST") {
    set(curl_easy_setopt(c, CURLOPT_POST, 1L));
    set(curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop.body.size())));
    set(curl_easy_setopt(c, CURLOPT_POSTFIELDS, hop.body.data()));
  } else {
    set(curl_easy_setopt(c, CURLOPT_HTTPGET, 1L));
  }

  if (setup != CURLE_OK) {
    return std::unexpected(TransportError(
        hop.url, std::string("cannot set up the request: ") + curl_easy_strerror(setup)));
  }

  auto ran = Run(x);
  // libcurl reports no status when the service never answered, as when a proxy refused the
  // tunnel or closed it: whatever the header callback saw, that is a transport failure.
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (!ran && (!x.headers_done || status == 0)) {
    return std::unexpected(TransportError(hop.url, ran.error()));
  }
  // libcurl takes a connection that closes inside the header block for the end of an answer
  // without a body. Headers that never ended are no answer: the rest of them, a Content-Length
  // among them, may be what was lost.
  if (!x.headers_done) {
    return std::unexpected(
        TransportError(hop.url, "unexpected EOF: the answer ended inside its header block"));
  }
  x.response.status = static_cast<int>(status);
  if (x.body_unread) {
    x.response.body = std::unexpected(Error("answer body not read"));
  } else if (ran) {
    x.response.body = x.body.Take();
  } else {
    x.response.body = std::unexpected(Error(std::move(ran.error())));
  }
  return std::move(x.response);
}

// The redirects that are followed; a 307 or 308 cannot be, since the body is not sent again.
bool IsRedirect(int status) { return status == 301 || status == 302 || status == 303; }

// The absolute address a 3xx answer points to, or nullopt when it carries no usable Location.
[[nodiscard]] std::optional<std::string> RedirectTarget(const std::string& url,
                                                        const Response& response) {
  const std::string* location = response.Header("Location");
  if (location == nullptr) return std::nullopt;
  URLHandle u(curl_url(), &curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK ||
      curl_url_set(u.get(), CURLUPART_URL, location->c_str(), 0) != CURLUE_OK) {
    return std::nullopt;
  }
  char* target = nullptr;
  if (curl_url_get(u.get(), CURLUPART_URL, &target, 0) != CURLUE_OK) return std::nullopt;
  std::string out(target);
  curl_free(target);
  return out;
}

}  // namespace

void SetConnectionSeam(std::optional<ConnectionSeam> seam) { Seam() = std::move(seam); }

const std::string* Response::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (speakd::util::EqualsIgnoreCase(key, name)) return &value;
  }
  return nullptr;
}

Result<Response> Post(const std::string& url, std::string_view content_type, std::string_view body,
                      const BodyWanted& wanted, std::optional<std::chrono::milliseconds> limit) {
  const Settings settings = CurrentSettings();
  const auto exchange_limit =
      limit ? std::min(*limit, settings.ExchangeTimeout) : settings.ExchangeTimeout;
  const auto deadline = Clock::now() + exchange_limit;
  Hop hop{"POST", url, content_type, body};
  // A redirect that is followed is not the caller's answer: its body is read, which keeps its
  // connection for the next request.
  const BodyWanted read_body = [&wanted, &hop](const Response& r) {
    return !wanted || (IsRedirect(r.status) && RedirectTarget(hop.url, r)) || wanted(r);
  };
  for (int redirects = 0;; ++redirects) {
    auto response = Perform(hop, settings, deadline, read_body);
    if (!response) return response;
    if (!IsRedirect(response->status)) return response;
    auto target = RedirectTarget(hop.url, *response);
    if (!target) return response;
    if (redirects == protocol::kMaxRedirects) {
      return std::unexpected(TransportError(
          *target, "stopped after " + std::to_string(protocol::kMaxRedirects) + " redirects"));
    }
    hop = Hop{"GET", std::move(*target), {}, {}};
  }
}

std::optional<URLParts> SplitURL(const std::string& url) {
  URLHandle u(curl_url(), &curl_url_cleanup);
  if (!u ||
      curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  auto part = [&u](CURLUPart what, unsigned flags = 0) -> std::optional<std::string> {
    char* value = nullptr;
    if (curl_url_get(u.get(), what, &value, flags) != CURLUE_OK || value == nullptr) {
      return std::nullopt;
    }
    std::string out(value);
    curl_free(value);
    return out;
  };
  URLParts parts;
  auto scheme = part(CURLUPART_SCHEME);
  auto host = part(CURLUPART_HOST);
  if (!scheme || !host || host->empty()) return std::nullopt;
  parts.scheme = *scheme;
  parts.host = *host;
  if (auto port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT)) parts.port = std::atoi(port->c_str());
  parts.has_userinfo = part(CURLUPART_USER).has_value() || part(CURLUPART_PASSWORD).has_value();
  parts.has_query = part(CURLUPART_QUERY).has_value();
  parts.has_fragment = part(CURLUPART_FRAGMENT).has_value();
  return parts;
}

std::string Endpoint(std::string_view base, std::string_view path) {
  while (base.ends_with('/')) base.remove_suffix(1);
  return std::string(base) + std::string(path);
}

}  // namespace speechsdk::internal
