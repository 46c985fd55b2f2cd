// Finding a program the way execvp does, before anything is started.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>

namespace speakd::util {

// The first file named `program` in the directories of `path_list` (PATH's form: entries
// separated by ":", an empty entry meaning the current directory, so the result is then
// "./program") that is not a directory and has an execute bit; nullopt when there is none or
// path_list is null or empty.
[[nodiscard]] inline std::optional<std::string> FindInPath(std::string_view program,
                                                           const char* path_list) {
  if (path_list == nullptr || *path_list == '\0') return std::nullopt;
  std::string_view dirs = path_list;
  for (;;) {
    const auto colon = dirs.find(':');
    const std::string_view dir = dirs.substr(0, colon);
    std::string candidate = dir.empty() ? std::string("./") : std::string(dir) + "/";
    candidate += program;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && (st.st_mode & 0111) != 0) {
      return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    dirs.remove_prefix(colon + 1);
  }
}

}  // namespace speakd::util
