// Points standard error at an anonymous temporary file for the life of the object, so that a test
// can read the records written meanwhile (from any thread) while they come.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace speakd::testing {

class StderrCapture {
 public:
  StderrCapture() : saved_(::dup(STDERR_FILENO)) {
    char path[] = "/tmp/stderr_capture.XXXXXX";
    file_ = ::mkstemp(path);
    ::unlink(path);
    ::dup2(file_, STDERR_FILENO);
  }
  ~StderrCapture() {
    Restore();
    ::close(file_);
  }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  // Everything written so far; standard error stays captured.
  std::string Text() const {
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::pread(file_, buf, sizeof buf, static_cast<off_t>(out.size()))) > 0;) {
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }
  // Gives standard error back and returns everything written to it.
  std::string Take() {
    Restore();
    return Text();
  }

 private:
  void Restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
  }
  int saved_;
  int file_ = -1;
};

}  // namespace speakd::testing
