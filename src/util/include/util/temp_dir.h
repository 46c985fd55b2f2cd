// A private scratch directory that goes away with its owner, for tests and benchmarks.
#pragma once

#include <stdlib.h>

#include <cerrno>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace speakd::util {

// Owns a fresh directory /tmp/PREFIX-XXXXXX (mode 0700) and removes it, with everything in it,
// on destruction. Move-only; a default-made or moved-from one owns nothing.
class TempDir {
 public:
  // The error is mkdtemp's errno.
  [[nodiscard]] static std::expected<TempDir, int> Make(std::string_view prefix) {
    std::string pattern = "/tmp/" + std::string(prefix) + "-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected(errno);
    return TempDir(std::move(pattern));
  }

  TempDir() = default;

  // "" when none is owned.
  const std::string& Path() const {
    static const std::string kNone;
    return path_ ? *path_ : kNone;
  }
  // Path() + "/" + name.
  std::string operator/(std::string_view name) const { return Path() + "/" + std::string(name); }

 private:
  // Removes the directory tree, then forgets its name.
  struct Remove {
    void operator()(const std::string* path) const {
      std::error_code ignored;
      std::filesystem::remove_all(*path, ignored);
      delete path;
    }
  };

  explicit TempDir(std::string path) : path_(new std::string(std::move(path))) {}

  std::unique_ptr<const std::string, Remove> path_;
};

}  // namespace speakd::util
