// debug.txt: process-wide flag and lock, one open-append-close per line.
#include "server/debuglog.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

namespace tilara {

namespace {
std::atomic<bool> DebugLogEnabled{false};
std::mutex debugLogLock;
std::string debugLogFolder;  // guarded by debugLogLock
}  // namespace

void setDebugLogEnabled(bool enabled) {
  DebugLogEnabled.store(enabled, std::memory_order_relaxed);
}

bool debugLogEnabled() {
  return DebugLogEnabled.load(std::memory_order_relaxed);
}

void setDebugLogFolder(const std::string& folder) {
  std::lock_guard lock(debugLogLock);
  debugLogFolder = folder;
}

void writeDebugLog(std::string_view message) {
  if (!debugLogEnabled()) return;
  std::string line;
  line.reserve(message.size() + 2);
  line.append(message).append("\r\n");
  std::lock_guard lock(debugLogLock);
  const std::string path = debugLogFolder + "debug.txt";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;  // the line is dropped; nothing may stop the server over its log
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n <= 0) break;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  ::close(fd);
}

}  // namespace tilara
