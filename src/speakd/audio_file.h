// The temporary MP3 file of one request.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace speakd {

struct FileError {
  std::string path;  // the path tried
  std::string
      text;  // "open PATH: reason", "write PATH: reason", "short write", "close PATH: reason"
};

// 32 lowercase hexadecimal digits from the system's cryptographic random source.
std::string RandomName();

// Writes audio to a new file dir/<RandomName()>.mp3, created exclusively with mode 0600 (never
// following a planted link, never reusing a file another user made; a taken name is replaced by a
// fresh one). Returns its path. When writing or closing fails the partly written file is removed.
std::expected<std::string, FileError> WriteAudioFile(std::string_view audio,
                                                     const std::string& dir = "/tmp");

// Removes the file at path, or the directory if it is one; the outcome is ignored.
void RemovePath(const std::string& path);

}  // namespace speakd
