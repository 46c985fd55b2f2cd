#include "speaker/audio_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "util/fd.h"
#include "util/system_error.h"

namespace speakd {
namespace {

constexpr int kNameAttempts = 16;  // a clash of 128 random bits means someone guesses our names

std::string Failed(std::string_view operation, const std::string& path, int err) {
  return std::string(operation) + " " + path + ": " + util::SystemReason(err);
}

}  // namespace

std::expected<std::string, FileError> WriteAudioFile(std::string_view audio, const std::string& dir,
                                                     const NameSource& names,
                                                     std::string_view suffix) {
  std::string path;
  util::UniqueFd fd;
  for (int attempt = 0; attempt < kNameAttempts && !fd; ++attempt) {
    auto name = names();
    if (!name) return std::unexpected(FileError{path, name.error()});
    path = dir + "/" + *name + std::string(suffix);
    // O_EXCL alone already refuses whatever is at the name, a link too; O_NOFOLLOW says so again
    // and keeps a link from being followed should the exclusive create ever be dropped.
    fd.Reset(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd && errno != EEXIST) break;
  }
  if (!fd) return std::unexpected(FileError{path, Failed("open", path, errno)});

  std::string error;
  if (auto written = util::WriteAll(fd.Get(), audio); !written) {
    error = Failed("write", path, written.error());
  }
  if (auto closed = fd.Close(); !closed && error.empty()) {
    error = Failed("close", path, closed.error());
  }
  if (!error.empty()) {
    ::unlink(path.c_str());  // a full disk must not fill up further with our leftovers
    return std::unexpected(FileError{path, error});
  }
  return path;
}

void RemovePath(const std::string& path) {
  if (::unlink(path.c_str()) != 0) ::rmdir(path.c_str());
}

}  // namespace speakd
