// A private scratch directory that goes away with its owner, for tests and benchmarks.
#pragma once

#include <stdlib.h>

#include <cerrno>
#include <expected>
#include <filesystem>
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
  TempDir(TempDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  TempDir& operator=(TempDir&& other) noexcept {
    if (this != &other) {
      Remove();
      path_ = std::exchange(other.path_, {});
    }
    return *this;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() { Remove(); }

  const std::string& Path() const { return path_; }
  // Path() + "/" + name.
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  explicit TempDir(std::string path) : path_(std::move(path)) {}
  void Remove() {
    if (path_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }

  std::string path_;
};

}  // namespace speakd::util
