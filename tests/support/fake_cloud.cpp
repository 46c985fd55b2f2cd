// The fake cloud: the scripts and the recording on top of the stand-ins' server core
// (cloudsim/server.h), which owns the sockets, TLS and threads.
#include "support/fake_cloud.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>
#include <stdexcept>

#include "cloudsim/certificate.h"
#include "cloudsim/form.h"
#include "cloudsim/server.h"
#include "speechsdk/protocol.h"
#include "util/fd.h"
#include "util/system_error.h"

namespace speakd::testing {
namespace {

FakeAnswer TextAnswer(int status, std::string body) {
  return FakeAnswer{.status = status, .content_type = "text/plain", .body = std::move(body)};
}

// The default grant, with expires_in holding that JSON value.
FakeAnswer TokenAnswer(std::string_view expires_in) {
  // The value goes in as it is, without quotes: "1" gives "expires_in":1, so a caller who wants a
  // JSON string must pass its quotes too.
  return FakeAnswer{.content_type = "application/json",
                    .body = R"({"access_token":"fake-token","expires_in":)" +
                            std::string(expires_in) + R"(,"scope":"audio_tts_post"})"};
}

FakeAnswer AudioAnswer(const FakeRequest&) {
  return FakeAnswer{.content_type = "audio/mp3", .body = std::string(FakeCloud::kFakeMp3)};
}

FakeAnswer RecognitionAnswer(const FakeRequest&) {
  return FakeAnswer{.content_type = "application/json",
                    .body = std::string(FakeCloud::kFakeRecognition)};
}

// Writes the CA certificate to a fresh file under $TMPDIR (or /tmp) and returns its path.
std::string WriteTempFile(std::string_view contents) {
  const char* dir = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkstemp needs the six X's at the very end and overwrites them
  // in place, so path then holds the real name.
  std::string path = std::string(dir && *dir ? dir : "/tmp") + "/speakd-fake-ca-XXXXXX";
  util::UniqueFd fd(::mkstemp(path.data()));
  if (!fd) {
    // Saved first, since building the message may change errno.
    const int err = errno;
    throw std::runtime_error("cannot create " + path + ": " + util::SystemReason(err));
  }
  auto written = util::WriteAll(fd.Get(), contents);
  // Closing can report a write error late, so its result counts too; an earlier error from
  // WriteAll is kept, being the first cause.
  if (auto closed = fd.Close(); written && !closed) written = closed;
  // On failure the path is not returned, so the file has to be removed here.
  if (!written) {
    ::unlink(path.c_str());
    throw std::runtime_error("cannot write " + path + ": " + util::SystemReason(written.error()));
  }
  return path;
}

}  // namespace

// The server's handler holds a pointer to this object, so it must stay at one address: FakeCloud
// keeps it behind a unique_ptr and cannot be copied.
struct FakeCloud::Impl {
  explicit Impl(Options opts);
  ~Impl();

  FakeAnswer Answer(FakeRequest request);

  const Options options;
  std::string ca_file;  // removed by the destructor

  mutable std::mutex mu;  // guards scripts and requests
  std::map<std::string, FakeScript, std::less<>> scripts;
  std::vector<FakeRequest> requests;

  // Last, so that it stops (and joins its threads) before the scripts and recording go.
  std::optional<cloudsim::Server> server;
};

// The server starts last because its threads may call Answer as soon as it listens; the scripts
// and ca_file are complete by then, so filling them takes no lock.
FakeCloud::Impl::Impl(Options opts) : options(std::move(opts)) {
  using namespace speechsdk::protocol;
  // 2592000 seconds are 30 * 86400, thus 30 days.
  scripts.emplace(kTokenPath, [expires_in = options.token_expires_in.value_or("2592000")](
                                  const FakeRequest&) { return TokenAnswer(expires_in); });
  scripts.emplace(kSynthesisPath, &AudioAnswer);
  scripts.emplace(kRecognitionPath, &RecognitionAnswer);
  cloudsim::ServerOptions server_options;
  if (options.tls) {
    auto made = cloudsim::MakeCertificate(std::chrono::days(30), options.certificate_names);
    if (!made) throw std::runtime_error(made.error());  // the fixture cannot go on without one
    cloudsim::Certificate& cert = *made;
    server_options.tls = cloudsim::Identity{.cert_chain_pem = std::move(cert.cert_pem),
                                            .key_pem = std::move(cert.key_pem)};
    ca_file = WriteTempFile(cert.ca_pem);
  }
  auto started =
      cloudsim::Server::Start(std::move(server_options),
                              [this](const cloudsim::Request& request) { return Answer(request); });
  if (!started) {
    // The destructor does not run for an object whose constructor throws, so the file is removed
    // by hand.
    if (!ca_file.empty()) ::unlink(ca_file.c_str());
    // A fixture cannot start without its server: the test stops here with the reason.
    throw std::runtime_error(started.error());
  }
  server.emplace(std::move(*started));
}

FakeCloud::Impl::~Impl() {
  // Stopped before the CA file is removed, so the file is there for as long as the server is.
  server.reset();
  if (!ca_file.empty()) ::unlink(ca_file.c_str());
}

// Under the lock it copies the script and records the request, then calls the copy unlocked.
// Holding mu during the call would deadlock a script that calls Requests() or On(), and would make
// requests on other connections wait for a slow script.
FakeAnswer FakeCloud::Impl::Answer(FakeRequest request) {
  const std::string path(cloudsim::PathOf(request.target));
  FakeScript script;
  {
    const std::lock_guard lock(mu);
    const auto it = scripts.find(path);
    // A copy, as On may replace the map's entry while this script runs.
    if (it != scripts.end()) script = it->second;
    requests.push_back(request);
  }
  // An empty script set with On ends here too; the request has been recorded either way.
  if (!script) return TextAnswer(404, "no script for " + path);
  return script(request);  // the server core answers a script that throws
}

FakeCloud::FakeCloud() : FakeCloud(Options{}) {}

FakeCloud::FakeCloud(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}

// Defined here, where Impl is complete, because unique_ptr must be able to delete it.
FakeCloud::~FakeCloud() = default;

std::string FakeCloud::BaseURL() const {
  return std::string(impl_->options.tls ? "https" : "http") +
         "://127.0.0.1:" + std::to_string(impl_->server->Port());
}

int FakeCloud::Port() const { return impl_->server->Port(); }

std::string FakeCloud::CAFile() const { return impl_->ca_file; }

// A request that has already copied its script still finishes with the old one.
void FakeCloud::On(std::string_view path, FakeScript script) {
  const std::lock_guard lock(impl_->mu);
  impl_->scripts.insert_or_assign(std::string(path), std::move(script));
}

std::vector<FakeRequest> FakeCloud::Requests() const {
  const std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

// Only the recorded target is reduced to its path; the argument is compared as given. For a
// request to "/count?q=1", "/count" finds it and "/count?q=1" does not.
std::vector<FakeRequest> FakeCloud::RequestsTo(std::string_view path) const {
  const std::lock_guard lock(impl_->mu);
  std::vector<FakeRequest> out;
  for (const FakeRequest& request : impl_->requests) {
    if (cloudsim::PathOf(request.target) == path) out.push_back(request);
  }
  return out;
}

std::size_t FakeCloud::Connections() const { return impl_->server->Connections(); }

void FakeCloud::Clear() {
  const std::lock_guard lock(impl_->mu);
  impl_->requests.clear();
}

// Refills the buffer once the reader has used it up. 2500 bytes come as pieces of 1000, 1000 and
// 500; next_ carries on across pieces and wraps after 255, so the second piece starts with 1000 %
// 256 = 232.
CountingAudio::int_type CountingAudio::underflow() {
  if (left_ == 0) return traits_type::eof();
  const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left_, sizeof piece_));
  for (std::size_t i = 0; i < n; ++i) piece_[i] = static_cast<char>(next_++);
  left_ -= n;
  setg(piece_, piece_, piece_ + n);
  // to_int_type keeps the byte 255 apart from eof, which a plain conversion from a signed char
  // might not.
  return traits_type::to_int_type(piece_[0]);
}

std::vector<std::pair<std::string, std::string>> ParseForm(std::string_view body) {
  return cloudsim::ParseForm(body);
}

std::map<std::string, std::string> Form(const FakeRequest& r) {
  std::map<std::string, std::string> form;
  // emplace leaves a name that is already there alone: "a=1&a=2" gives a = 1.
  for (auto& [k, v] : ParseForm(r.body)) form.emplace(k, v);
  return form;
}

}  // namespace speakd::testing
