// How soon a text is heard: from a speak request to the first sound of its speech and to the end
// of it, with the real mplayer playing into a FIFO that this program reads as a sound card would.
//
//   first_sound_bench [--rounds N] [--modes one,pieces,chime,fallback] [--texts en-1,zh-8,...]
//                     [--delay-ms MS] [--ms-per-byte MS] [--rate BYTES_PER_SECOND]
//                     [--level SAMPLE] [--chime WAV] [--speakd BINARY]
//
// The modes are speakds with different settings: `one` (one synthesis per text), `pieces`
// (SPEAKD_SPLIT=sentences), `chime` (the same with SPEAKD_CHIME) and `fallback`
// (SPEAKD_FALLBACK=espeak-ng, its synthesis address a port nothing listens on, so every text is
// spoken by the local voice); those four by default, and on request `one-chime` (one synthesis
// with SPEAKD_CHIME: what the chime costs without pieces). A mode whose setting the speakd binary
// does not know (it says so in an "unknown setting" record when it starts) is reported and left
// out.
//
// The fake cloud (TLS, in this process) answers each synthesis with real MP3 of the request's own
// text, made with espeak-ng and lame the first time the text is asked for; the answer starts
// --delay-ms + --ms-per-byte per byte of the text after the request came (the making counted in)
// and its body is sent at --rate bytes a second.
//
// The player is the real mplayer, found in this program's PATH and linked first in speakd's PATH.
// speakd's HOME holds .mplayer/config, which sends the audio to the pcm driver writing a WAV
// stream (16-bit samples) into a FIFO. That driver writes as fast as it is let, so the card here
// takes the samples at the rate the WAV header gives, ten milliseconds at a time, through a pipe
// of 4 KiB (F_SETPIPE_SZ): a player runs as long as its audio lasts, as on a board, and ends
// when its last samples are in the card's small buffer. Every player opens the FIFO anew (each
// piece, the chime, the fallback's WAV), and each opening is one file played. Of a text's files
// with the chime, the first is the chime (speakd plays it before the speech), the rest are speech.
//
// Per request: "first byte" is when the first sample of the speech reached the card (the player
// has decoded it); "first sound" is when the first sample at or over --level (default 33 of
// 32767, -60 dBFS) is played: the speech's own leading silence (espeak-ng's and the MP3
// encoder's) is not heard. "end" is when the last sample of the text's last file has been played.
// All from just before the request is sent, in median and p90 over rounds that interleave the
// modes and texts, so that a change in the machine's load falls on all alike.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "common/bench.h"
#include "harness.h"
#include "standin/speech.h"
#include "support/fake_cloud.h"
#include "util/fd.h"
#include "util/path.h"
#include "util/percent.h"
#include "util/system_error.h"

namespace {

using namespace speakd::e2e;
using namespace speakd::bench;
using speakd::testing::FakeAnswer;
using speakd::testing::FakeCloud;
using speakd::testing::FakeRequest;
using std::chrono::duration;

template <class Rep, class Period>
Clock::duration Ticks(duration<Rep, Period> d) {
  return std::chrono::duration_cast<Clock::duration>(d);
}

// ---- the texts ------------------------------------------------------------------------------

// A weather report, sentence by sentence, in each language: 40 to 120 bytes a sentence.
constexpr const char* kEnglish[] = {
    "Good morning, here is the weather for today in the city and in the hills around it.",
    "The morning starts cloudy, with a light wind from the west and a few drops of rain.",
    "By noon the clouds break up and the sun comes out over most of the region.",
    "Temperatures climb to twenty-one degrees in the afternoon, a little above the average.",
    "In the evening the wind turns to the north and it gets cooler quickly.",
    "Tonight stays dry, with a low of nine degrees and some fog in the valleys.",
    "Tomorrow looks much the same, with more sun in the south than in the north.",
    "That was the weather, and the next report comes at noon, so stay tuned.",
};
constexpr const char* kChinese[] = {
    "早上好，下面是今天本市和周边山区的天气预报。",
    "早晨多云，有西风微风，局部地区可能有零星小雨。",
    "中午前后云层逐渐散开，大部分地区将出现阳光。",
    "下午气温升到二十一度，比往年同期略高一些。",
    "傍晚风向转为北风，气温会迅速下降，请注意添加衣物。",
    "今天夜间天气干燥，最低气温九度，山谷里有雾。",
    "明天的天气和今天差不多，南部的阳光比北部多。",
    "以上是天气预报，下一次更新在中午，请继续收听。",
};

struct Text {
  std::string name{};  // "en-3": the language and the number of sentences
  int sentences = 0;
  std::string text{};
};

std::vector<Text> AllTexts() {
  std::vector<Text> texts;
  for (const auto& [lang, sentences, glue] :
       {std::tuple{"en", std::span<const char* const>(kEnglish), " "},
        std::tuple{"zh", std::span<const char* const>(kChinese), ""}}) {
    for (const int n : {1, 3, 8}) {
      Text t{.name = std::string(lang) + "-" + std::to_string(n), .sentences = n};
      for (int i = 0; i < n; ++i) t.text += (i > 0 ? glue : "") + std::string(sentences[i]);
      texts.push_back(std::move(t));
    }
  }
  return texts;
}

// ---- the sound card -------------------------------------------------------------------------

// One file a player played into the FIFO.
struct Played {
  Clock::time_point first_byte{};                  // its first sample reached the card
  std::optional<Clock::time_point> first_sound{};  // its first sample at or over the level played
  Clock::time_point end{};                         // its last sample has been played
  std::uint64_t bytes = 0;                         // of samples, the header left out
  std::uint32_t byte_rate = 0;
  bool ended = false;
};

// Reads the FIFO on a thread of its own, one player's file after the other, at the rate of each
// file's samples. Each wait is bounded; the destructor stops the thread, and frees a player that
// is still blocked opening the FIFO (its writes then fail).
class SoundCard {
 public:
  SoundCard(std::string fifo, int level) : fifo_(std::move(fifo)), level_(level) {
    thread_ = std::thread([this] { Run(); });
  }
  ~SoundCard() {
    stop_ = true;
    thread_.join();
    const int fd = ::open(fifo_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
  }
  SoundCard(const SoundCard&) = delete;
  SoundCard& operator=(const SoundCard&) = delete;

  std::size_t Count() {
    const std::lock_guard lock(mu_);
    return played_.size();
  }
  std::vector<Played> Since(std::size_t first) {
    const std::lock_guard lock(mu_);
    return {played_.begin() + static_cast<std::ptrdiff_t>(std::min(first, played_.size())),
            played_.end()};
  }
  // Waits until no file has been playing for `quiet`, at most `timeout`: false when it did not
  // happen, or the card failed (Error() says why).
  bool WaitQuiet(milliseconds quiet, milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    std::unique_lock lock(mu_);
    for (;;) {
      if (!error_.empty()) return false;
      const bool playing = !played_.empty() && !played_.back().ended;
      const auto now = Clock::now();
      if (!playing && now - quiet_since_ >= quiet) return true;
      if (now >= deadline) return false;
      changed_.wait_until(lock, std::min(deadline, playing ? deadline : quiet_since_ + quiet));
    }
  }
  std::string Error() {
    const std::lock_guard lock(mu_);
    return error_;
  }

 private:
  void Fail(std::string why) {
    const std::lock_guard lock(mu_);
    error_ = std::move(why);
    changed_.notify_all();
  }

  // Waits until fd can be read (or its writer has gone); false when stopping.
  bool WaitReadable(int fd, short& events) {
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    while (!stop_) {
      const int n = ::poll(&p, 1, 50);
      if (n > 0) {
        events = p.revents;
        return true;
      }
    }
    return false;
  }

  void Run() {
    while (!stop_) {
      // Opened without blocking, so that the thread can stop: until a writer comes, poll gives
      // nothing; once it has come and gone, POLLHUP. A fresh pipe each time, made small.
      speakd::util::UniqueFd fd(::open(fifo_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
      if (!fd) return Fail("open " + fifo_ + ": " + speakd::util::SystemReason(errno));
      ::fcntl(fd.Get(), F_SETPIPE_SZ, 4096);
      short events = 0;
      if (!WaitReadable(fd.Get(), events)) return;
      if ((events & POLLIN) == 0) continue;  // a writer that wrote nothing
      if (auto ok = PlayOne(fd.Get()); !ok) return Fail(ok.error());
    }
  }

  // Reads exactly n bytes, waiting at most 5 s in all; false at the end of the stream.
  std::expected<bool, std::string> ReadExactly(int fd, char* out, std::size_t n) {
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (n > 0) {
      const ssize_t got = ::read(fd, out, n);
      if (got == 0) return false;
      if (got > 0) {
        out += got;
        n -= static_cast<std::size_t>(got);
        continue;
      }
      if (errno != EAGAIN && errno != EINTR) {
        return std::unexpected("read: " + speakd::util::SystemReason(errno));
      }
      if (Clock::now() > deadline) {
        return std::unexpected(std::string("a WAV header that never came whole"));
      }
      short events = 0;
      if (!WaitReadable(fd, events)) return false;
    }
    return true;
  }

  std::expected<void, std::string> PlayOne(int fd) {
    // mplayer's pcm driver starts each file with the 44 bytes of a WAV header.
    unsigned char header[44];
    auto whole = ReadExactly(fd, reinterpret_cast<char*>(header), sizeof header);
    if (!whole) return std::unexpected(whole.error());
    if (!*whole) return {};  // ended before its header: nothing played
    const auto u16 = [&header](int at) {
      return static_cast<std::uint32_t>(header[at] | header[at + 1] << 8);
    };
    const auto u32 = [&](int at) { return u16(at) | u16(at + 2) << 16; };
    if (std::memcmp(header, "RIFF", 4) != 0 || std::memcmp(header + 8, "WAVEfmt ", 8) != 0) {
      return std::unexpected(std::string("a player's output does not start with a WAV header"));
    }
    const std::uint32_t channels = u16(22), rate = u32(24), bits = u16(34);
    if (bits != 16 || channels == 0 || rate == 0) {
      return std::unexpected("a player's output of " + std::to_string(bits) + "-bit samples, " +
                             std::to_string(channels) + " channels at " + std::to_string(rate) +
                             " Hz (16-bit wanted)");
    }
    const std::uint32_t frame = channels * 2, byte_rate = rate * frame;
    const std::size_t chunk = std::max<std::size_t>(frame, byte_rate / 100 / frame * frame);
    const auto span_of = [byte_rate](std::uint64_t bytes) {
      return Ticks(duration<double>(static_cast<double>(bytes) / byte_rate));
    };
    {
      const std::lock_guard lock(mu_);
      played_.push_back(Played{.byte_rate = byte_rate});
      changed_.notify_all();
    }
    Played now_playing{.byte_rate = byte_rate};
    std::vector<unsigned char> buffer(chunk);
    std::optional<Clock::time_point> due;  // when the card has played all it was given
    int odd = -1;                          // the low byte of a sample not yet whole
    const auto give_up = Clock::now() + std::chrono::minutes(5);
    for (;;) {
      if (stop_) return {};  // the player's next write fails once the FIFO is closed
      if (due) std::this_thread::sleep_until(*due);
      const ssize_t got = ::read(fd, buffer.data(), buffer.size());
      if (got < 0) {
        if (errno != EAGAIN && errno != EINTR) {
          return std::unexpected("read: " + speakd::util::SystemReason(errno));
        }
        if (Clock::now() > give_up) {
          return std::unexpected(std::string("a file that played over 5 minutes"));
        }
        short events = 0;
        if (!WaitReadable(fd, events)) return {};
        continue;
      }
      if (got == 0) break;
      const auto arrived = Clock::now();
      if (now_playing.bytes == 0) now_playing.first_byte = arrived;
      // When the card waited for these samples (an underrun), they play as they come.
      const Clock::time_point play_at =
          due && arrived <= *due + std::chrono::milliseconds(2) ? *due : arrived;
      if (!now_playing.first_sound) {
        for (ssize_t i = 0; i < got; ++i) {
          if (odd < 0) {
            odd = buffer[static_cast<std::size_t>(i)];
            continue;
          }
          const auto sample = static_cast<std::int16_t>(
              static_cast<std::uint16_t>(odd | buffer[static_cast<std::size_t>(i)] << 8));
          odd = -1;
          if (std::abs(static_cast<int>(sample)) >= level_) {
            // The sample began at i - 1, or in the read before when i is 0.
            now_playing.first_sound =
                play_at + span_of(static_cast<std::uint64_t>(std::max<ssize_t>(i - 1, 0)));
            break;
          }
        }
      }
      now_playing.bytes += static_cast<std::uint64_t>(got);
      due = play_at + span_of(static_cast<std::uint64_t>(got));
    }
    now_playing.end = due.value_or(Clock::now());
    now_playing.ended = true;
    const std::lock_guard lock(mu_);
    played_.back() = now_playing;
    quiet_since_ = Clock::now();
    changed_.notify_all();
    return {};
  }

  const std::string fifo_;
  const int level_;
  std::atomic<bool> stop_ = false;
  std::mutex mu_;  // guards what follows
  std::condition_variable changed_;
  std::vector<Played> played_;
  Clock::time_point quiet_since_ = Clock::now();
  std::string error_;
  std::thread thread_;  // last: it starts once everything else is made
};

// ---- the cloud's audio ----------------------------------------------------------------------

// MP3 of each text asked for, made once.
class Voices {
 public:
  std::expected<std::string, std::string> Of(const std::string& text) {
    const std::lock_guard lock(mu_);
    if (const auto it = made_.find(text); it != made_.end()) return it->second;
    auto mp3 = speakd::standin::SynthesizeMp3(text, speakd::standin::Voice{});
    if (!mp3) return std::unexpected(mp3.error());
    return made_.emplace(text, std::move(*mp3)).first->second;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::string> made_;
};

// ---- the modes ------------------------------------------------------------------------------

struct Mode {
  const char* name;
  const char* what;
  std::vector<std::pair<std::string, std::string>> settings;
  bool chime = false;       // its first file of each text is the chime
  bool cloud_down = false;  // its synthesis address is a port nothing listens on
};

struct Options {
  int rounds = 5;
  std::vector<std::string> modes{"one", "pieces", "chime", "fallback"};
  std::vector<std::string> texts;  // empty: all
  double delay_ms = 150, ms_per_byte = 2;
  std::uint64_t rate = 1'000'000;
  int level = 33;
  std::string chime = CHIME_WAV;
  std::string speakd = SPEAKD_BINARY;
};

std::vector<Mode> AllModes(const Options& o) {
  return {
      {"one", "one synthesis per text", {}},
      {"one-chime", "one synthesis and SPEAKD_CHIME", {{"SPEAKD_CHIME", o.chime}}, true},
      {"pieces", "SPEAKD_SPLIT=sentences", {{"SPEAKD_SPLIT", "sentences"}}},
      {"chime",
       "pieces and SPEAKD_CHIME",
       {{"SPEAKD_SPLIT", "sentences"}, {"SPEAKD_CHIME", o.chime}},
       true},
      {"fallback", "cloud down, SPEAKD_FALLBACK", {{"SPEAKD_FALLBACK", "espeak-ng"}}, false, true},
  };
}

struct Sample {
  double first_byte = 0, first_sound = -1, end = 0;  // ms from the request
  std::size_t files = 0, syntheses = 0;
  double audio_s = 0;  // of the speech
};

// One speakd of a mode, its connection kept alive.
class Subject {
 public:
  static std::expected<std::unique_ptr<Subject>, std::string> Start(const Mode& mode,
                                                                    const FakeCloud& cloud,
                                                                    const TempDir& dir,
                                                                    const Options& o) {
    auto options = SpeakdOptions(cloud, dir, "bin");
    options.binary = o.speakd;
    options.stdout_path = dir / (std::string(mode.name) + ".stdout");
    options.stderr_path = dir / (std::string(mode.name) + ".stderr");
    options.env["HOME"] = dir / "home";
    options.env.erase("FAKE_PLAYER_DIR");
    for (const auto& [name, value] : mode.settings) options.env[name] = value;
    if (mode.cloud_down) {
      options.env["SPEAKD_TTS_BASE_URL"] = "https://127.0.0.1:" + std::to_string(FreePort());
    }
    auto started = StartSpeakd(options, milliseconds(20'000));
    const std::string log = ReadFile(options.stderr_path);
    if (!started) {
      const auto records = Lines(log);
      return std::unexpected("speakd did not start: " + started.error() +
                             (records.empty() ? "" : "; its last record: " + records.back()));
    }
    for (const auto& [name, value] : mode.settings) {
      if (log.find("unknown setting " + name) != std::string::npos) {
        return std::unexpected("not supported by this speakd: it ignores " + name +
                               " as an unknown setting");
      }
    }
    auto connection = HttpConnection::Connect(started->port);
    if (!connection) return std::unexpected("connect to speakd: " + connection.error());
    return std::unique_ptr<Subject>(new Subject(mode, std::move(*started), std::move(*connection)));
  }

  const Mode& GetMode() const { return mode_; }
  std::map<std::string, std::vector<Sample>>& Samples() { return samples_; }

  std::expected<Sample, std::string> Once(const Text& t, SoundCard& card,
                                          const std::atomic<std::size_t>& syntheses) {
    const std::size_t mark = card.Count();
    const std::size_t asked = syntheses;
    const auto sent = Clock::now();
    auto r = connection_.Get("/?q=" + speakd::util::PercentEncode(t.text), milliseconds(120'000));
    const std::string who = std::string(mode_.name) + " " + t.name + ": ";
    if (!r) return std::unexpected(who + r.error());
    if (r->status != 200 || r->body != "ok") {
      return std::unexpected(who + "speakd answered " + std::to_string(r->status) + " " + r->body);
    }
    if (mode_.cloud_down && r->Header("X-Speakd-Voice") != "fallback") {
      return std::unexpected(who + "answered without X-Speakd-Voice: fallback");
    }
    if (!card.WaitQuiet(milliseconds(150), milliseconds(30'000))) {
      const std::string why = card.Error();
      return std::unexpected(
          who + (why.empty() ? "the player was still playing 30 s after the answer" : why));
    }
    const std::vector<Played> files = card.Since(mark);
    const std::size_t skip = mode_.chime ? 1 : 0;
    if (files.size() <= skip) {
      return std::unexpected(who + std::to_string(files.size()) + " files played, no speech");
    }
    Sample s{.files = files.size(), .syntheses = syntheses - asked};
    s.first_byte = Millis(files[skip].first_byte - sent);
    for (std::size_t i = skip; i < files.size(); ++i) {
      if (s.first_sound < 0 && files[i].first_sound) {
        s.first_sound = Millis(*files[i].first_sound - sent);
      }
      s.audio_s += static_cast<double>(files[i].bytes) / files[i].byte_rate;
    }
    if (s.first_sound < 0) return std::unexpected(who + "nothing over the level was played");
    s.end = Millis(files.back().end - sent);
    return s;
  }

 private:
  Subject(const Mode& mode, Speakd speakd, HttpConnection connection)
      : mode_(mode), speakd_(std::move(speakd)), connection_(std::move(connection)) {}

  const Mode mode_;
  Speakd speakd_;  // killed and reaped with the subject
  HttpConnection connection_;
  std::map<std::string, std::vector<Sample>> samples_;  // by text
};

// The sample at q n of the sorted set (the median at 0.5; of 5, p90 is the worst).
double Quantile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

template <class F>
std::vector<double> Column(const std::vector<Sample>& samples, F f) {
  std::vector<double> v;
  for (const Sample& s : samples) v.push_back(static_cast<double>(f(s)));
  return v;
}

std::vector<std::string> SplitList(std::string_view s) {
  std::vector<std::string> out;
  while (!s.empty()) {
    const auto comma = s.find(',');
    out.emplace_back(s.substr(0, comma));
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  return out;
}

constexpr const char* kUsage =
    "usage: first_sound_bench [--rounds N] [--modes one,one-chime,pieces,chime,fallback] "
    "[--texts en-1,en-3,en-8,zh-1,zh-3,zh-8] [--delay-ms MS] [--ms-per-byte MS] "
    "[--rate BYTES_PER_SECOND] [--level SAMPLE] [--chime WAV] [--speakd BINARY]";

Options ParseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; i += 2) {
    const std::string flag = argv[i];
    if (i + 1 >= argc) Die(kUsage);
    const std::string value = argv[i + 1];
    if (flag == "--rounds") {
      o.rounds = std::atoi(value.c_str());
    } else if (flag == "--modes") {
      o.modes = SplitList(value);
    } else if (flag == "--texts") {
      o.texts = SplitList(value);
    } else if (flag == "--delay-ms") {
      o.delay_ms = std::atof(value.c_str());
    } else if (flag == "--ms-per-byte") {
      o.ms_per_byte = std::atof(value.c_str());
    } else if (flag == "--rate") {
      o.rate = std::strtoull(value.c_str(), nullptr, 10);
    } else if (flag == "--level") {
      o.level = std::atoi(value.c_str());
    } else if (flag == "--chime") {
      o.chime = value;
    } else if (flag == "--speakd") {
      o.speakd = value;
    } else {
      Die(kUsage);
    }
  }
  if (o.rounds < 1 || o.delay_ms < 0 || o.ms_per_byte < 0 || o.level < 1) Die(kUsage);
  return o;
}

// Links the program found through our PATH into dir under the same name.
[[nodiscard]] std::expected<void, std::string> LinkProgram(const std::string& program,
                                                           const std::string& dir) {
  const auto found = speakd::util::FindInPath(program, std::getenv("PATH"));
  if (!found) return std::unexpected(program + " not found in PATH");
  std::error_code ec;
  std::filesystem::create_symlink(std::filesystem::absolute(*found), dir + "/" + program, ec);
  if (ec) return std::unexpected("symlink " + program + ": " + ec.message());
  return {};
}

// Says what failed; the caller returns, so that everything made so far is undone on the way.
int Failed(const std::string& why) {
  std::fprintf(stderr, "first_sound_bench: %s\n", why.c_str());
  return 1;
}

int Run(const Options& o) {
  std::vector<Text> texts;
  for (Text& t : AllTexts()) {
    if (o.texts.empty() || std::ranges::find(o.texts, t.name) != o.texts.end()) {
      texts.push_back(std::move(t));
    }
  }
  if (texts.empty()) Die("no text of that name");
  const std::vector<Mode> all_modes = AllModes(o);
  for (const std::string& name : o.modes) {
    if (std::ranges::none_of(all_modes, [&name](const Mode& m) { return m.name == name; })) {
      Die("no mode " + name + " (one, one-chime, pieces, chime, fallback)");
    }
  }

  const auto made = TempDir::Make("first-sound");
  if (!made) Die("mkdtemp: " + speakd::util::SystemReason(made.error()));
  const TempDir& dir = *made;
  std::filesystem::create_directories(dir / "home/.mplayer");
  std::filesystem::create_directory(dir / "bin");
  for (const char* program : {"mplayer", "espeak-ng"}) {
    if (auto linked = LinkProgram(program, dir / "bin"); !linked) return Failed(linked.error());
  }
  const std::string fifo = dir / "fifo";
  if (::mkfifo(fifo.c_str(), 0600) != 0) {
    return Failed("mkfifo: " + speakd::util::SystemReason(errno));
  }
  // The pcm driver's file option ends at a ':', so the path must not hold one (mkdtemp's don't).
  WriteFile(dir / "home/.mplayer/config",
            "ao=pcm:file=" + fifo + "\nformat=s16le\nlirc=no\nreally-quiet=yes\n");

  SoundCard card(fifo, o.level);
  Voices voices;
  std::atomic<std::size_t> syntheses = 0;
  FakeCloud cloud;
  cloud.On("/text2audio", [&](const FakeRequest& r) {
    const auto came = Clock::now();
    ++syntheses;
    const std::string text = speakd::testing::Form(r)["tex"];
    auto mp3 = voices.Of(text);
    if (!mp3) return FakeAnswer{.status = 500, .content_type = "text/plain", .body = mp3.error()};
    const duration<double, std::milli> wait =
        duration<double, std::milli>(o.delay_ms +
                                     o.ms_per_byte * static_cast<double>(text.size())) -
        (Clock::now() - came);
    return FakeAnswer{.status = 200,
                      .content_type = "audio/mp3",
                      .body = std::move(*mp3),
                      .delay = std::max(milliseconds(0), std::chrono::round<milliseconds>(wait)),
                      .bytes_per_second = o.rate};
  });

  std::vector<std::unique_ptr<Subject>> subjects;
  for (const Mode& m : all_modes) {
    if (std::ranges::find(o.modes, m.name) == o.modes.end()) continue;
    auto s = Subject::Start(m, cloud, dir, o);
    if (!s) {
      std::printf("mode %s (%s): %s; left out\n", m.name, m.what, s.error().c_str());
      continue;
    }
    subjects.push_back(std::move(*s));
  }
  if (subjects.empty()) {
    std::printf("no mode to measure\n");
    return 1;
  }
  // The whole texts' audio, made before anything is timed; the pieces' is made in the warm-up.
  for (const Text& t : texts) {
    if (auto mp3 = voices.Of(t.text); !mp3) return Failed("espeak-ng | lame: " + mp3.error());
  }

  std::printf("cloud: %.0f ms + %.1f ms a byte, then %llu bytes/s; %d rounds (and one warm-up)\n",
              o.delay_ms, o.ms_per_byte, static_cast<unsigned long long>(o.rate), o.rounds);
  std::fflush(stdout);
  for (int round = 0; round <= o.rounds; ++round) {  // round 0 warms up
    for (const Text& t : texts) {
      for (auto& s : subjects) {
        auto sample = s->Once(t, card, syntheses);
        if (!sample) return Failed(sample.error());
        if (round > 0) s->Samples()[t.name].push_back(*sample);
      }
    }
    if (round > 0) {
      std::fprintf(stderr, "round %d of %d done\n", round, o.rounds);
    }
  }

  std::printf(
      "\nms from the request, median / p90 of %d; files played (chime included), "
      "syntheses asked, seconds of speech\n",
      o.rounds);
  std::printf("%-9s %-5s %5s %5s %7s %19s %19s %19s\n", "mode", "text", "files", "synth", "audio",
              "first byte", "first sound", "end");
  // mode -> text -> (median first byte, median first sound, median end)
  std::map<std::string, std::map<std::string, std::array<double, 3>>> medians;
  for (const Text& t : texts) {
    for (auto& s : subjects) {
      const auto& v = s->Samples()[t.name];
      const auto fb = Column(v, [](const Sample& x) { return x.first_byte; });
      const auto fs = Column(v, [](const Sample& x) { return x.first_sound; });
      const auto end = Column(v, [](const Sample& x) { return x.end; });
      medians[s->GetMode().name][t.name] = {Quantile(fb, 0.5), Quantile(fs, 0.5),
                                            Quantile(end, 0.5)};
      std::printf("%-9s %-5s %5.0f %5.0f %6.1fs %9.0f / %7.0f %9.0f / %7.0f %9.0f / %7.0f\n",
                  s->GetMode().name, t.name.c_str(),
                  Quantile(Column(v, [](const Sample& x) { return x.files; }), 0.5),
                  Quantile(Column(v, [](const Sample& x) { return x.syntheses; }), 0.5),
                  Quantile(Column(v, [](const Sample& x) { return x.audio_s; }), 0.5),
                  Quantile(fb, 0.5), Quantile(fb, 0.9), Quantile(fs, 0.5), Quantile(fs, 0.9),
                  Quantile(end, 0.5), Quantile(end, 0.9));
    }
  }

  // Against one synthesis (medians): the targets are those of the pieces.
  if (!medians.contains("one")) return 0;
  for (const char* mode : {"one-chime", "pieces", "chime"}) {
    if (!medians.contains(mode)) continue;
    std::printf("\n%s against one synthesis (medians): first byte, first sound, end%s\n", mode,
                std::string_view(mode) == "pieces"
                    ? "; targets: first sound at most 0.30x for 8 sentences and 1.05x for 1, "
                      "end at most 1.10x"
                    : "");
    for (const Text& t : texts) {
      const auto& a = medians[mode][t.name];
      const auto& b = medians["one"][t.name];
      const double first = a[1] / b[1], end = a[2] / b[2];
      std::string verdict;
      if (std::string_view(mode) == "pieces") {
        const double first_target = t.sentences == 8 ? 0.30 : t.sentences == 1 ? 1.05 : 0;
        const bool ok = (first_target == 0 || first <= first_target) && end <= 1.10;
        verdict = ok ? "  met" : "  NOT met";
      }
      std::printf("  %-5s %5.2fx %5.2fx %5.2fx%s\n", t.name.c_str(), a[0] / b[0], first, end,
                  verdict.c_str());
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return Run(ParseOptions(argc, argv)); }
