#include "support/broker.h"

#include <fcntl.h>
#include <mosquitto.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "cloudsim/certificate.h"
#include "util/file.h"
#include "util/spawn.h"
#include "util/system_error.h"

extern char** environ;

namespace speakd::testing {
namespace {

using std::chrono::steady_clock;

// Starts argv[0] (looked up in PATH, and in the system's sbin where the broker lives) with no
// input and its output appended to log_path.
std::expected<util::Child, std::string> Spawn(std::vector<std::string> argv,
                                              const std::string& log_path) {
  util::SpawnFileActions files;
  files.Open(0, "/dev/null", O_RDONLY);
  files.Open(1, log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  files.Dup2(1, 2);
  files.CloseFrom(3);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  std::string program = argv.front();
  if (::access(("/usr/sbin/" + program).c_str(), X_OK) == 0) program = "/usr/sbin/" + program;
  pid_t pid = -1;
  int err = files.Error();
  if (err == 0) {
    err = ::posix_spawnp(&pid, program.c_str(), files.Get(), nullptr, args.data(), environ);
  }
  if (err != 0) return std::unexpected("cannot start " + argv.front() + ": " + util::SystemReason(err));
  return util::Child(pid);
}

std::string Output(const std::string& log_path) {
  const auto text = util::ReadFile(log_path);
  return text ? *text : std::string();
}

std::expected<void, std::string> WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) return std::unexpected("cannot write " + path);
  return {};
}

void InitLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { mosquitto_lib_init(); });
}

}  // namespace

std::expected<PrivateBroker, std::string> PrivateBroker::Start(BrokerOptions options) {
  PrivateBroker broker;
  broker.options_ = std::move(options);
  auto dir = util::TempDir::Make("speakd-broker");
  if (!dir) return std::unexpected("mkdtemp: " + util::SystemReason(dir.error()));
  broker.dir_ = std::move(*dir);
  broker.port_ = FreePort();
  const util::TempDir& d = broker.dir_;

  std::string config = "listener " + std::to_string(broker.port_) + " 127.0.0.1\n" +
                       "persistence false\n" + "log_dest stderr\n" +
                       // Tests publish thousands of messages at once; none may be dropped on
                       // the way to a subscriber that is a little behind.
                       "max_queued_messages 0\n";
  // As root the broker would change to its own user, which may not read our private directory.
  if (::geteuid() == 0) config += "user root\n";
  const BrokerOptions& o = broker.options_;
  if (o.username.empty()) {
    config += "allow_anonymous true\n";
  } else {
    auto made = Spawn({"mosquitto_passwd", "-b", "-c", d / "passwd", o.username, o.password},
                      d / "log");
    if (!made) return std::unexpected(made.error());
    const auto status = made->WaitFor(kDefaultWait);
    if (!status || *status != 0) {
      return std::unexpected("mosquitto_passwd failed: " + Output(d / "log"));
    }
    config += "allow_anonymous false\npassword_file " + d / "passwd" + "\n";
  }
  if (o.tls) {
    auto certificate = cloudsim::MakeCertificate(std::chrono::hours(24));
    if (!certificate) return std::unexpected(certificate.error());
    broker.ca_file_ = d / "ca.pem";
    for (const auto& [name, pem] : {std::pair{"ca.pem", &certificate->ca_pem},
                                    {"cert.pem", &certificate->cert_pem},
                                    {"key.pem", &certificate->key_pem}}) {
      if (auto written = WriteText(d / name, *pem); !written) return std::unexpected(written.error());
    }
    config += "certfile " + d / "cert.pem" + "\nkeyfile " + d / "key.pem" + "\n";
  }
  if (auto written = WriteText(d / "mosquitto.conf", config); !written) {
    return std::unexpected(written.error());
  }
  if (auto run = broker.Run(); !run) return std::unexpected(run.error());
  return broker;
}

std::expected<void, std::string> PrivateBroker::Run() {
  auto child = Spawn({"mosquitto", "-c", dir_ / "mosquitto.conf"}, dir_ / "log");
  if (!child) return std::unexpected(child.error());
  child_ = std::move(*child);
  const auto deadline = steady_clock::now() + kDefaultWait;
  while (steady_clock::now() < deadline) {
    if (!child_.Running()) {
      return std::unexpected("the broker ended at start: " + Output(dir_ / "log"));
    }
    if (HttpConnection::Connect(port_)) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  child_.Kill();
  return std::unexpected("the broker did not listen on port " + std::to_string(port_));
}

std::string PrivateBroker::Url() const {
  return (options_.tls ? "mqtts://127.0.0.1:" : "mqtt://127.0.0.1:") + std::to_string(port_);
}

std::expected<void, std::string> PrivateBroker::Stop() {
  if (!child_.Running()) return {};
  ::kill(child_.Pid(), SIGTERM);
  if (child_.WaitFor(kDefaultWait)) return {};
  child_.Kill();
  return std::unexpected("the broker ignored SIGTERM; killed");
}

std::expected<void, std::string> PrivateBroker::Restart() {
  if (auto stopped = Stop(); !stopped) return stopped;
  return Run();
}

// What the network thread hands the test's thread, under mu.
struct TestClient::State {
  mosquitto* client = nullptr;
  std::mutex mu;
  std::condition_variable cv;
  std::optional<int> connack;
  std::set<int> acknowledged;  // message ids of PUBACK and SUBACK
  std::map<std::string, std::deque<std::string>> messages;

  ~State() {
    if (client == nullptr) return;
    mosquitto_disconnect(client);
    mosquitto_loop_stop(client, false);
    mosquitto_destroy(client);
  }

  void Acknowledged(int mid) {
    const std::lock_guard lock(mu);
    acknowledged.insert(mid);
    cv.notify_all();
  }
  std::expected<void, std::string> WaitFor(int mid, milliseconds wait, const char* what) {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, wait, [&] { return acknowledged.contains(mid); })) {
      return std::unexpected(std::string("no ") + what + " in time");
    }
    acknowledged.erase(mid);  // ids are used again once they wrap
    return {};
  }
};

TestClient::TestClient(std::unique_ptr<State> state) : state_(std::move(state)) {}
TestClient::TestClient(TestClient&&) noexcept = default;
TestClient& TestClient::operator=(TestClient&&) noexcept = default;
TestClient::~TestClient() = default;

std::expected<TestClient, std::string> TestClient::Connect(const PrivateBroker& broker,
                                                           milliseconds wait) {
  InitLibrary();
  auto state = std::make_unique<State>();
  State* s = state.get();
  s->client = mosquitto_new(nullptr, true, s);
  if (s->client == nullptr) return std::unexpected("mosquitto_new failed");
  // Every packet goes out at once. With Nagle's algorithm a publish right after an acknowledgement
  // waits for the broker's delayed ACK of it, up to 40 ms, which the benchmarks would count.
  mosquitto_int_option(s->client, MOSQ_OPT_TCP_NODELAY, 1);
  mosquitto_connect_callback_set(s->client, [](mosquitto*, void* p, int rc) {
    auto* st = static_cast<State*>(p);
    const std::lock_guard lock(st->mu);
    st->connack = rc;
    st->cv.notify_all();
  });
  mosquitto_publish_callback_set(
      s->client, [](mosquitto*, void* p, int mid) { static_cast<State*>(p)->Acknowledged(mid); });
  mosquitto_subscribe_callback_set(s->client, [](mosquitto*, void* p, int mid, int, const int*) {
    static_cast<State*>(p)->Acknowledged(mid);
  });
  mosquitto_message_callback_set(s->client, [](mosquitto*, void* p, const mosquitto_message* m) {
    auto* st = static_cast<State*>(p);
    const std::lock_guard lock(st->mu);
    st->messages[m->topic].emplace_back(static_cast<const char*>(m->payload),
                                        static_cast<std::size_t>(m->payloadlen));
    st->cv.notify_all();
  });
  const BrokerOptions& o = broker.Options();
  if (!o.username.empty()) {
    mosquitto_username_pw_set(s->client, o.username.c_str(), o.password.c_str());
  }
  if (o.tls) {
    const int rc = mosquitto_tls_set(s->client, broker.CaFile().c_str(), nullptr, nullptr,
                                     nullptr, nullptr);
    if (rc != MOSQ_ERR_SUCCESS) return std::unexpected(std::string("tls: ") + mosquitto_strerror(rc));
  }
  if (const int rc = mosquitto_connect_async(s->client, "127.0.0.1", broker.Port(), 30);
      rc != MOSQ_ERR_SUCCESS) {
    return std::unexpected(std::string("connect: ") + mosquitto_strerror(rc));
  }
  if (const int rc = mosquitto_loop_start(s->client); rc != MOSQ_ERR_SUCCESS) {
    return std::unexpected(std::string("loop: ") + mosquitto_strerror(rc));
  }
  std::unique_lock lock(s->mu);
  if (!s->cv.wait_for(lock, wait, [&] { return s->connack.has_value(); })) {
    return std::unexpected("no answer from the broker in time");
  }
  if (*s->connack != 0) return std::unexpected(mosquitto_connack_string(*s->connack));
  lock.unlock();
  return TestClient(std::move(state));
}

std::expected<void, std::string> TestClient::Subscribe(const std::string& topic,
                                                       milliseconds wait) {
  int mid = 0;
  if (const int rc = mosquitto_subscribe(state_->client, &mid, topic.c_str(), 1);
      rc != MOSQ_ERR_SUCCESS) {
    return std::unexpected(std::string("subscribe: ") + mosquitto_strerror(rc));
  }
  return state_->WaitFor(mid, wait, "SUBACK");
}

std::expected<void, std::string> TestClient::Publish(const std::string& topic,
                                                     const std::string& payload,
                                                     milliseconds wait, bool retained) {
  int mid = 0;
  if (const int rc = mosquitto_publish(state_->client, &mid, topic.c_str(),
                                       static_cast<int>(payload.size()), payload.data(), 1,
                                       retained);
      rc != MOSQ_ERR_SUCCESS) {
    return std::unexpected(std::string("publish: ") + mosquitto_strerror(rc));
  }
  return state_->WaitFor(mid, wait, "PUBACK");
}

std::optional<std::string> TestClient::Next(const std::string& topic, milliseconds timeout) {
  std::unique_lock lock(state_->mu);
  auto& queue = state_->messages[topic];
  if (!state_->cv.wait_for(lock, timeout, [&] { return !queue.empty(); })) return std::nullopt;
  std::string message = std::move(queue.front());
  queue.pop_front();
  return message;
}

}  // namespace speakd::testing
