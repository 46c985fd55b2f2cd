#include "cache/cache.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <memory>
#include <tuple>

#include "logger/logger.h"
#include "util/fd.h"
#include "util/file.h"
#include "util/hex.h"
#include "util/random_name.h"
#include "util/system_error.h"
#include "util/utf8.h"

namespace speakd {
namespace {

constexpr std::string_view kMagic = "speakd-phrase 1 ";
constexpr std::string_view kEntrySuffix = ".phrase";
constexpr std::string_view kTemporaryPrefix = ".tmp-";
constexpr std::size_t kKeyDigits = 64;
constexpr std::size_t kLongestHeader = 128;  // magic, 20 digits, a space, 64 digits, a newline
// A temporary this old belongs to no write in progress: it was left by a crash. Younger ones may
// be another process's entry on its way in.
constexpr std::int64_t kStaleTemporaryNs = 10ll * 60 * 1'000'000'000;

constexpr std::int64_t kNsPerSecond = 1'000'000'000;

std::expected<std::string, std::string> Sha256Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr) != 1) {
    return std::unexpected(std::string("sha-256 failed"));
  }
  return util::HexEncode(std::span<const unsigned char>(digest, size));
}

bool IsLowerHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool IsEntryName(std::string_view name) {
  return name.size() == kKeyDigits + kEntrySuffix.size() && name.ends_with(kEntrySuffix) &&
         IsLowerHex(name.substr(0, kKeyDigits));
}

bool IsTemporaryName(std::string_view name) {
  return name.size() == kTemporaryPrefix.size() + 32 && name.starts_with(kTemporaryPrefix) &&
         IsLowerHex(name.substr(kTemporaryPrefix.size()));
}

std::int64_t Nanos(const timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * kNsPerSecond + t.tv_nsec;
}

timespec Timespec(std::int64_t ns) {
  timespec t{};
  t.tv_sec = static_cast<time_t>(ns / kNsPerSecond);
  t.tv_nsec = static_cast<long>(ns % kNsPerSecond);
  return t;
}

std::string Header(std::string_view audio, const std::string& digest) {
  return std::string(kMagic) + std::to_string(audio.size()) + " " + digest + "\n";
}

// The audio of a whole entry file, or nothing when its header, length or checksum is wrong.
std::optional<std::string> AudioOf(std::string content) {
  const std::size_t newline = content.find('\n');
  if (newline == std::string::npos || newline >= kLongestHeader) return std::nullopt;
  std::string_view header = std::string_view(content).substr(0, newline);
  if (!header.starts_with(kMagic)) return std::nullopt;
  header.remove_prefix(kMagic.size());
  const std::size_t space = header.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const std::string_view length_text = header.substr(0, space);
  const std::string_view digest = header.substr(space + 1);
  std::uint64_t length = 0;
  const auto parsed =
      std::from_chars(length_text.data(), length_text.data() + length_text.size(), length);
  if (length_text.empty() || parsed.ec != std::errc() ||
      parsed.ptr != length_text.data() + length_text.size()) {
    return std::nullopt;
  }
  if (digest.size() != kKeyDigits || !IsLowerHex(digest)) return std::nullopt;
  const std::string_view audio = std::string_view(content).substr(newline + 1);
  // No audio is silence, never a phrase (such entries were stored before empty answers were
  // refused).
  if (audio.empty() || audio.size() != length) return std::nullopt;
  const auto actual = Sha256Hex(audio);
  if (!actual || *actual != digest) return std::nullopt;
  content.erase(0, newline + 1);
  return content;
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

std::int64_t Now() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return Nanos(now);
}

struct EntryFile {
  std::int64_t stamp;  // modification time, ns
  std::string name;
  std::uint64_t size;
};

// With 32-bit offsets and inode numbers, readdir() stops with EOVERFLOW on file systems whose
// directory positions or inode numbers are 64 bits wide (tmpfs with inode64, for one), and the
// cache would lose sight of its own entries.
static_assert(sizeof(off_t) == 8 && sizeof(ino_t) == 8, "build with _FILE_OFFSET_BITS=64");

std::string Failed(std::string_view operation, const std::string& path, int err) {
  return std::string(operation) + " " + path + ": " + util::SystemReason(err);
}

// The entry files in dir, in no order; temporaries older than kStaleTemporaryNs are removed on
// the way. The error is the errno of opening or reading the directory.
std::expected<std::vector<EntryFile>, int> ListEntries(const std::string& dir) {
  const DirHandle d(::opendir(dir.c_str()));
  if (!d) return std::unexpected(errno);
  const int fd = ::dirfd(d.get());
  const std::int64_t now = Now();
  std::vector<EntryFile> entries;
  for (;;) {
    errno = 0;  // readdir() tells the end from a failure only by errno
    const dirent* e = ::readdir(d.get());
    if (e == nullptr) {
      if (errno != 0) return std::unexpected(errno);
      break;
    }
    const bool entry = IsEntryName(e->d_name);
    struct stat st {};
    if ((!entry && !IsTemporaryName(e->d_name)) ||
        ::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      continue;
    }
    if (entry) {
      entries.push_back({Nanos(st.st_mtim), e->d_name, static_cast<std::uint64_t>(st.st_size)});
    } else if (now - Nanos(st.st_mtim) > kStaleTemporaryNs && ::unlinkat(fd, e->d_name, 0) != 0) {
      // Left for the next listing to try again; gone already is another process's clean-up.
      if (const int err = errno; err != ENOENT) {
        log::Error("tts cache error:", Failed("remove", dir + "/" + e->d_name, err));
      }
    }
  }
  return entries;
}

std::uint64_t TotalSize(const std::vector<EntryFile>& entries) {
  std::uint64_t total = 0;
  for (const EntryFile& e : entries) total += e.size;
  return total;
}

struct Temporary {
  std::string path;
  util::UniqueFd fd;
};

// A new file under a fresh temporary name in dir, mode 0600, opened for writing. Error: the
// reason, from the random source or the exclusive create.
std::expected<Temporary, std::string> CreateTemporary(const std::string& dir) {
  auto name = util::RandomName();
  if (!name) return std::unexpected(name.error());
  Temporary t{dir + "/" + std::string(kTemporaryPrefix) + *name, util::UniqueFd()};
  t.fd.Reset(::open(t.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!t.fd) return std::unexpected(util::SystemReason(errno));
  return t;
}

}  // namespace

std::expected<std::string, std::string> CacheKey(const speechsdk::voice::TTSParams& p) {
  // Numbers are decimal up to a newline; texts carry their byte length, so no value can pass for
  // the start of another field.
  const auto text = [](std::string_view name, std::string_view value) {
    const std::string repaired = utf8::Sanitize(value);
    return std::string(name) + "=" + std::to_string(repaired.size()) + ":" + repaired + "\n";
  };
  const auto number = [](std::string_view name, std::int32_t value) {
    return std::string(name) + "=" + std::to_string(value) + "\n";
  };
  const std::string encoded = "speakd phrase key 1\n" + number("ctp", p.ClientType) +
                              number("per", p.Person) + number("pit", p.Pitch) +
                              number("spd", p.Speed) + number("vol", p.Volume) +
                              text("lan", p.Language) + text("tex", p.Text);
  return Sha256Hex(encoded);
}

std::expected<std::uint64_t, std::string> ParseByteSize(std::string_view text) {
  std::uint64_t value = 0;
  const auto parsed = std::from_chars(text.data(), text.data() + text.size(), value);
  if (parsed.ptr == text.data()) return std::unexpected(std::string("not a number"));
  if (parsed.ec == std::errc::result_out_of_range) return std::unexpected(std::string("too large"));
  const std::string_view suffix = text.substr(static_cast<std::size_t>(parsed.ptr - text.data()));
  int shift = 0;
  if (suffix == "K" || suffix == "k") {
    shift = 10;
  } else if (suffix == "M" || suffix == "m") {
    shift = 20;
  } else if (suffix == "G" || suffix == "g") {
    shift = 30;
  } else if (!suffix.empty()) {
    return std::unexpected(std::string("unknown suffix (K, M or G)"));
  }
  if (value == 0) return std::unexpected(std::string("must be more than 0"));
  if (value > (~std::uint64_t{0} >> shift)) return std::unexpected(std::string("too large"));
  return value << shift;
}

std::expected<PhraseCache, std::string> PhraseCache::Open(std::string dir,
                                                          std::uint64_t max_bytes) {
  if (::mkdir(dir.c_str(), 0700) != 0) {
    const int err = errno;
    struct stat st {};
    if (err != EEXIST) return std::unexpected(Failed("cannot create", dir, err));
    if (::stat(dir.c_str(), &st) != 0) {
      // mkdir found the name taken, yet nothing is behind it: a link that leads nowhere.
      const int stat_err = errno;
      struct stat link {};
      if (stat_err == ENOENT && ::lstat(dir.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
        return std::unexpected(dir + ": dangling symbolic link");
      }
      return std::unexpected(dir + ": not a directory");
    }
    if (!S_ISDIR(st.st_mode)) return std::unexpected(dir + ": not a directory");
  }
  // A probe under a temporary name: removed at once, and like any temporary cleaned up later
  // should the process die in between.
  auto probe = CreateTemporary(dir);
  if (!probe) return std::unexpected("cannot write in " + dir + ": " + probe.error());
  const auto closed = probe->fd.Close();
  if (::unlink(probe->path.c_str()) != 0) {
    return std::unexpected(Failed("cannot write in", dir, errno));
  }
  if (!closed) return std::unexpected(Failed("cannot write in", dir, closed.error()));

  const auto entries = ListEntries(dir);
  if (!entries) return std::unexpected(Failed("cannot list", dir, entries.error()));
  PhraseCache cache(std::move(dir), max_bytes);
  cache.total_ = TotalSize(*entries);
  return cache;
}

std::int64_t PhraseCache::NextStamp() {
  last_stamp_ = std::max(Now(), last_stamp_ + 1);
  return last_stamp_;
}

std::optional<std::string> PhraseCache::Lookup(const std::string& key) {
  const std::string path = PathOf(key);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  // Nothing this cache stores is larger than the cap; a file that is cannot be one of its entries
  // and is not read into memory.
  const bool plausible =
      S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) <= max_bytes_;
  std::optional<std::string> audio;
  if (plausible) {
    if (auto content = util::ReadFile(path)) audio = AudioOf(std::move(*content));
  }
  if (!audio) {
    if (::unlink(path.c_str()) == 0 && S_ISREG(st.st_mode)) {
      total_ -= std::min(total_, static_cast<std::uint64_t>(st.st_size));
    }
    return std::nullopt;
  }
  const timespec stamp[2] = {Timespec(NextStamp()), Timespec(last_stamp_)};
  if (::utimensat(AT_FDCWD, path.c_str(), stamp, AT_SYMLINK_NOFOLLOW) != 0) {
    // The hit still plays; the entry only keeps its older place in the eviction order.
    const int err = errno;
    log::Error("tts cache error:", Failed("set the time of", path, err));
  }
  return audio;
}

std::expected<void, std::string> PhraseCache::Store(const std::string& key,
                                                    std::string_view audio) {
  const auto digest = Sha256Hex(audio);
  if (!digest) return std::unexpected(digest.error());
  const std::string header = Header(audio, *digest);
  if (audio.empty() || header.size() + audio.size() > max_bytes_) return {};

  auto created = CreateTemporary(dir_);
  if (!created) return std::unexpected("cannot write in " + dir_ + ": " + created.error());
  const std::string& temporary = created->path;
  util::UniqueFd& fd = created->fd;

  std::string error;
  if (auto written = util::WriteAll(fd.Get(), header); !written) {
    error = Failed("write", temporary, written.error());
  } else if (written = util::WriteAll(fd.Get(), audio); !written) {
    error = Failed("write", temporary, written.error());
  }
  const timespec stamp[2] = {Timespec(NextStamp()), Timespec(last_stamp_)};
  if (error.empty() && ::futimens(fd.Get(), stamp) != 0) {
    error = Failed("set the time of", temporary, errno);
  }
  // On the disk before it has its name, so that a power loss does not leave the name on lost
  // data: the checksum would refuse such an entry, but the synthesis would be lost with it.
  if (error.empty() && ::fsync(fd.Get()) != 0) error = Failed("fsync", temporary, errno);
  if (auto closed = fd.Close(); !closed && error.empty()) {
    error = Failed("close", temporary, closed.error());
  }
  const std::string path = PathOf(key);
  struct stat replaced {};
  const bool replacing = ::lstat(path.c_str(), &replaced) == 0 && S_ISREG(replaced.st_mode);
  if (error.empty() && ::rename(temporary.c_str(), path.c_str()) != 0) {
    error = Failed("rename", path, errno);
  }
  if (!error.empty()) {
    ::unlink(temporary.c_str());
    return std::unexpected(error);
  }

  if (replacing) total_ -= std::min(total_, static_cast<std::uint64_t>(replaced.st_size));
  total_ += header.size() + audio.size();
  if (total_ <= max_bytes_) return {};
  return Evict(key);
}

std::expected<void, std::string> PhraseCache::Evict(const std::string& keep) {
  auto entries = ListEntries(dir_);
  if (!entries) return std::unexpected(Failed("list", dir_, entries.error()));
  std::sort(entries->begin(), entries->end(), [](const EntryFile& a, const EntryFile& b) {
    return std::tie(a.stamp, a.name) < std::tie(b.stamp, b.name);
  });
  total_ = TotalSize(*entries);
  const std::string kept = keep + std::string(kEntrySuffix);
  for (const EntryFile& e : *entries) {
    if (total_ <= max_bytes_) break;
    if (e.name == kept) continue;
    // Gone already (another process evicting too) counts the same as removed. One that cannot
    // be removed stays counted, and the next store over the cap tries again.
    const std::string path = dir_ + "/" + e.name;
    if (::unlinkat(AT_FDCWD, path.c_str(), 0) == 0 || errno == ENOENT) {
      total_ -= e.size;
    } else {
      const int err = errno;
      log::Error("tts cache error:", Failed("remove", path, err));
    }
  }
  return {};
}

}  // namespace speakd
