// The temporary audio file of one request.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "util/random_name.h"

namespace speakd {

struct FileError {
  std::string path;  // the path tried; empty when no name could be made
  // "open PATH: reason", "write PATH: reason", "close PATH: reason", or why no name was made
  std::string text;
};

// Where the base names of audio files come from (util::RandomName unless a test chooses them).
using NameSource = std::function<std::expected<std::string, std::string>()>;

// Writes audio to a new file dir/<name><suffix> (".mp3", or ".wav" for the local voice's),
// created exclusively with mode 0600: never following a planted link, never writing into a file
// someone else made. A taken name is replaced by the next one from names, up to 16 names in all.
// Returns its path. When writing or closing fails the partly written file is removed.
[[nodiscard]] std::expected<std::string, FileError> WriteAudioFile(
    std::string_view audio, const std::string& dir = "/tmp",
    const NameSource& names = util::RandomName, std::string_view suffix = ".mp3");

// Removes the file at path, or the directory if it is one; the outcome is ignored.
void RemovePath(const std::string& path);

}  // namespace speakd
