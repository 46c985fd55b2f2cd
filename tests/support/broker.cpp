#include "support/broker.h"

#include <fcntl.h>
#include <mosquitto.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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
#include "util/fd.h"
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
  // Closing before the check flushes the buffer, so a write that fails only then, as on a full
  // disk, is reported too.
  out.close();
  if (!out) return std::unexpected("cannot write " + path);
  return {};
}

void InitLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { mosquitto_lib_init(); });
}

}  // namespace

// The front of a broker that speaks only MQTT 3.1.1: it reads each connection's first packet,
// refuses a CONNECT of MQTT 5 the way 3.1.1 refuses a version it does not speak, and pipes every
// other connection to the broker and back. A thread per connection; all of them end with it.
class PrivateBroker::Front {
 public:
  static std::expected<std::shared_ptr<Front>, std::string> Start(std::uint16_t broker_port) {
    auto listener = ListenLoopback();
    if (!listener) return std::unexpected("front: " + listener.error());
    auto front = std::shared_ptr<Front>(new Front(std::move(*listener), broker_port));
    front->acceptor_ = std::thread([f = front.get()] { f->Accept(); });
    return front;
  }
  Front(const Front&) = delete;
  Front& operator=(const Front&) = delete;
  ~Front() {
    stop_ = true;
    {
      // A pipe blocked in send wakes with an error; the polls see the stop within their wait.
      const std::lock_guard lock(mu_);
      for (const int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    acceptor_.join();
    for (auto& t : connections_) t.join();  // the acceptor, the only one adding, has ended
  }

  std::uint16_t Port() const { return listener_.port; }
  std::vector<int> Versions() const {
    const std::lock_guard lock(mu_);
    return versions_;
  }

 private:
  static constexpr int kPollMs = 50;
  // A CONNECT carries a client id, a login and a will: a few hundred bytes.
  static constexpr std::size_t kMaxConnect = 64 * 1024;

  Front(Listener listener, std::uint16_t broker_port)
      : listener_(std::move(listener)), broker_port_(broker_port) {}

  // Whether fd has something to read (or has ended) within one poll's wait.
  static bool Readable(int fd) {
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    return ::poll(&p, 1, kPollMs) > 0;
  }

  void Accept() {
    while (!stop_) {
      if (!Readable(listener_.fd.Get())) continue;
      const int fd = ::accept4(listener_.fd.Get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      const std::lock_guard lock(mu_);
      open_.insert(fd);
      connections_.emplace_back([this, fd] {
        Serve(fd);
        const std::lock_guard done(mu_);
        open_.erase(fd);
        ::close(fd);
      });
    }
  }

  // Appends n bytes read from fd to out; false when the connection ended, the front stopped or
  // kDefaultWait passed first.
  bool Read(int fd, std::size_t n, std::string& out) {
    const auto deadline = steady_clock::now() + kDefaultWait;
    const std::size_t end = out.size() + n;
    while (out.size() < end) {
      if (stop_ || steady_clock::now() >= deadline) return false;
      if (!Readable(fd)) continue;
      char buf[4096];
      const ssize_t got = ::recv(fd, buf, std::min(sizeof buf, end - out.size()), 0);
      if (got <= 0) return false;
      out.append(buf, static_cast<std::size_t>(got));
    }
    return true;
  }

  // The first packet whole when it is a CONNECT; "" otherwise.
  std::string ReadConnect(int fd) {
    std::string packet;
    if (!Read(fd, 1, packet) || (packet[0] & 0xf0) != 0x10) return "";
    // The remaining length: 7 bits a byte, low bits first, the top bit saying another follows.
    std::size_t length = 0;
    for (int shift = 0;; shift += 7) {
      if (shift > 21 || !Read(fd, 1, packet)) return "";
      length |= static_cast<std::size_t>(packet.back() & 0x7f) << shift;
      if ((packet.back() & 0x80) == 0) break;
    }
    if (length > kMaxConnect || !Read(fd, length, packet)) return "";
    return packet;
  }

  void Serve(int fd) {
    const std::string connect = ReadConnect(fd);
    if (connect.empty()) return;
    // After the fixed header: the protocol name as a 2-byte length and its bytes, then the level.
    std::size_t at = 1;
    while (at < connect.size() && (connect[at] & 0x80) != 0) ++at;
    const std::size_t name = at + 1;
    if (name + 2 > connect.size()) return;
    const std::size_t level_at = name + 2 +
                                 (static_cast<unsigned char>(connect[name]) << 8 |
                                  static_cast<unsigned char>(connect[name + 1]));
    if (level_at >= connect.size()) return;
    const int level = static_cast<unsigned char>(connect[level_at]);
    {
      const std::lock_guard lock(mu_);
      versions_.push_back(level);
    }
    if (level == 5) {
      // CONNACK, 2 bytes: no session present, return code 1 (unacceptable protocol version).
      (void)util::SendAll(fd, std::string_view("\x20\x02\x00\x01", 4));
      return;
    }
    auto broker = HttpConnection::Connect(broker_port_);
    if (!broker) return;
    const int up = broker->Fd();
    {
      const std::lock_guard lock(mu_);
      if (stop_) return;
      open_.insert(up);
    }
    if (util::SendAll(up, connect)) Pipe(fd, up);
    const std::lock_guard lock(mu_);
    open_.erase(up);
  }

  // Both ways until either side ends or the front stops.
  void Pipe(int a, int b) {
    char buf[64 * 1024];
    while (!stop_) {
      pollfd p[2] = {{.fd = a, .events = POLLIN, .revents = 0},
                     {.fd = b, .events = POLLIN, .revents = 0}};
      if (::poll(p, 2, kPollMs) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        if (p[i].revents == 0) continue;
        const ssize_t n = ::recv(p[i].fd, buf, sizeof buf, 0);
        if (n <= 0) return;
        if (!util::SendAll(p[1 - i].fd, std::string_view(buf, static_cast<std::size_t>(n)))) {
          return;
        }
      }
    }
  }

  Listener listener_;
  std::uint16_t broker_port_;
  std::atomic<bool> stop_ = false;
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::vector<std::thread> connections_;  // the acceptor's own
  std::set<int> open_;                    // guarded by mu_: every socket a thread still uses
  std::vector<int> versions_;             // guarded by mu_
};

std::expected<PrivateBroker, std::string> PrivateBroker::Start(BrokerOptions options) {
  PrivateBroker broker;
  broker.options_ = std::move(options);
  auto dir = util::TempDir::Make("speakd-broker");
  if (!dir) return std::unexpected("mkdtemp: " + util::SystemReason(dir.error()));
  broker.dir_ = std::move(*dir);
  const util::TempDir& d = broker.dir_;

  // The listener line comes first, once the port is chosen (below).
  std::string config = std::string("log_dest stderr\n") +
                       // Tests publish thousands of messages at once; none may be dropped on
                       // the way to a subscriber that is a little behind.
                       "max_queued_messages 0\n";
  // As root the broker would change to its own user, which may not read our private directory.
  if (::geteuid() == 0) config += "user root\n";
  const BrokerOptions& o = broker.options_;
  if (!o.persistence) config += "persistence false\n";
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
  if (o.persistence) {
    config += "persistence true\npersistence_location " + d.Path() + "/\n";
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
  // A free port can be taken by another test between FreePort and the broker's bind: then the
  // broker ends at once saying so, and another port is tried.
  std::expected<void, std::string> run = std::unexpected(std::string("no attempt"));
  for (int attempt = 0; attempt < 5; ++attempt) {
    broker.port_ = FreePort();
    const std::string listener = "listener " + std::to_string(broker.port_) + " 127.0.0.1\n";
    if (auto written = WriteText(d / "mosquitto.conf", listener + config); !written) {
      return std::unexpected(written.error());
    }
    run = broker.Run();
    if (run || run.error().find("Address already in use") == std::string::npos) break;
  }
  if (!run) return std::unexpected(run.error());
  if (o.mqtt311_only) {
    auto front = Front::Start(broker.port_);
    if (!front) return std::unexpected(front.error());
    broker.front_ = std::move(*front);
  }
  return broker;
}

// Start and Restart both come through here, so it relies only on the port and the files already in
// dir_. Success means that the port took a TCP connection; no MQTT packet has been exchanged yet.
std::expected<void, std::string> PrivateBroker::Run() {
  auto child = Spawn({"mosquitto", "-c", dir_ / "mosquitto.conf"}, dir_ / "log");
  if (!child) return std::unexpected(child.error());
  child_ = std::move(*child);
  const auto deadline = steady_clock::now() + kDefaultWait;
  while (steady_clock::now() < deadline) {
    // Looked at before the port, so a broker that exits at once, say over a bad configuration
    // line, is reported with its log and not after the full wait.
    if (!child_.Running()) {
      return std::unexpected("the broker ended at start: " + Output(dir_ / "log"));
    }
    if (HttpConnection::Connect(port_)) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  child_.Kill();
  return std::unexpected("the broker did not listen on port " + std::to_string(port_));
}

std::uint16_t PrivateBroker::Port() const { return front_ ? front_->Port() : port_; }

std::string PrivateBroker::Url() const {
  return (options_.tls ? "mqtts://127.0.0.1:" : "mqtt://127.0.0.1:") + std::to_string(Port());
}

std::vector<int> PrivateBroker::ConnectVersions() const {
  return front_ ? front_->Versions() : std::vector<int>{};
}

// A broker that has already ended counts as stopped. One that had to be killed is an error
// although it is gone, and Restart then returns that error without starting another.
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
  // Keyed by the topic a message was published on, not by the filter subscribed to: after a
  // subscription to a/+ a message to a/b lies under a/b.
  std::map<std::string, std::deque<std::string>> messages;

  // The order matters: loop_stop without force waits for the network thread, which ends only after
  // the disconnect, and the client must not be freed while that thread uses it. The members
  // outlive this body, so callbacks that still run meanwhile find the mutex and the maps intact.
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
  // An acknowledgement may arrive before the caller gets here. It is then already in the set and
  // the wait ends at once, so nothing is lost between sending and waiting.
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
                                                           milliseconds wait,
                                                           const std::string& session) {
  InitLibrary();
  auto state = std::make_unique<State>();
  State* s = state.get();
  s->client =
      session.empty() ? mosquitto_new(nullptr, true, s) : mosquitto_new(session.c_str(), false, s);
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
  // A PUBACK tells that the broker has the message, not that a subscriber has received it; a test
  // still has to wait in Next.
  return state_->WaitFor(mid, wait, "PUBACK");
}

std::optional<std::string> TestClient::Next(const std::string& topic, milliseconds timeout) {
  std::unique_lock lock(state_->mu);
  // Makes an empty queue for a topic not seen yet. The reference stays valid while the wait
  // releases the lock, because inserting other topics into a std::map moves no existing entry.
  auto& queue = state_->messages[topic];
  if (!state_->cv.wait_for(lock, timeout, [&] { return !queue.empty(); })) return std::nullopt;
  std::string message = std::move(queue.front());
  queue.pop_front();
  return message;
}

}  // namespace speakd::testing
