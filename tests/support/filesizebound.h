// Lets this process's files grow no further than a size while it lives, so that a write past it
// fails (with EFBIG: SIGXFSZ is ignored meanwhile) the way a full disk makes it fail.
#pragma once

#ifndef _WIN32
#include <signal.h>
#include <sys/resource.h>

namespace tilara::test {

class FileSizeBound {
 public:
  explicit FileSizeBound(rlim_t bytes) : handler_(::signal(SIGXFSZ, SIG_IGN)) {
    ::getrlimit(RLIMIT_FSIZE, &before_);
    rlimit bound = before_;
    bound.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &bound);
  }
  ~FileSizeBound() {
    ::setrlimit(RLIMIT_FSIZE, &before_);
    ::signal(SIGXFSZ, handler_);
  }
  FileSizeBound(const FileSizeBound&) = delete;
  FileSizeBound& operator=(const FileSizeBound&) = delete;

 private:
  rlimit before_{};
  void (*handler_)(int);
};

}  // namespace tilara::test
#endif
