// debug.txt: process-wide flag and lock, one open-append-close per line.
#include "server/debuglog.h"

#include <atomic>
#include <mutex>

#include "platform/fileio.h"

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
  // A line that cannot be written is dropped; nothing may stop the server over its log.
  (void)appendToFile(path, line);
}

}  // namespace tilara
