/*
 * Creates, fills and removes the temporary audio file. WriteAudioFile takes names from RandomName
 * until an exclusive open succeeds, then writes everything or removes what it wrote. The first
 * failure is the one reported, together with the path.
 */
#include "audio_file.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "system_error.h"

namespace speakd {
namespace {

constexpr int kNameAttempts = 16;  // a clash of 128 random bits means someone guesses our names

}  // namespace

std::string RandomName() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("random source failed");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name;
  for (const unsigned char b : bytes) {
    // High half first, so byte 0x0A becomes "0a" and 16 bytes give 32 digits.
    name += kHex[b >> 4];
    name += kHex[b & 0xF];
  }
  return name;
}

std::expected<std::string, FileError> WriteAudioFile(std::string_view audio,
                                                     const std::string& dir) {
  std::string path;
  int fd = -1;
  for (int attempt = 0; attempt < kNameAttempts && fd < 0; ++attempt) {
    path = dir + "/" + RandomName() + ".mp3";
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    // Another name helps only if this one was taken; other errors, such as a missing directory,
    // end the loop at once.
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return std::unexpected(FileError{path, "open " + path + ": " + SystemReason(errno)});

  std::string error;
  std::size_t done = 0;
  // write may take fewer bytes than asked, so done moves on by what was really stored.
  while (done < audio.size()) {
    const ssize_t n = ::write(fd, audio.data() + done, audio.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = "write " + path + ": " + SystemReason(errno);
      break;
    }
    if (n == 0) {
      error = "short write";
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  // Closed after a failed write as well, but an earlier error keeps its text.
  if (::close(fd) != 0 && error.empty()) error = "close " + path + ": " + SystemReason(errno);
  if (!error.empty()) {
    ::unlink(path.c_str());  // a full disk must not fill up further with our leftovers
    return std::unexpected(FileError{path, error});
  }
  return path;
}

void RemovePath(const std::string& path) {
  // unlink refuses a directory, and rmdir then removes it only if it is empty.
  if (::unlink(path.c_str()) != 0) ::rmdir(path.c_str());
}

}  // namespace speakd
