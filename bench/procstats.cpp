// /proc/<pid>/stat for CPU ticks and threads, /proc/<pid>/status for the memory figures.
#include "procstats.h"

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>

namespace tilara::bench {

namespace {

// The memory figures stay 0 when the status file has no such lines, as for a zombie process, and
// the reading still succeeds.
struct OneProcess {
  double cpuSeconds = 0;
  int threads = 0;
  std::int64_t rssKiB = 0;
  std::int64_t hwmKiB = 0;
};

bool readStat(int pid, OneProcess& out) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(file, text)) return false;
  // The command name may hold spaces and parentheses; the fields follow its last ')'.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return false;
  // Skips the parenthesis and the space after it, so that the first word is the state.
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // Index 0 is field 3 of the line, so 11, 12 and 17 are fields 14, 15 and 20: user time, system
  // time and thread count.
  for (int index = 0; fields >> field; ++index) {
    // Counted from the state, the third field of the line.
    if (index == 11) utime = std::stoull(field);
    if (index == 12) stime = std::stoull(field);
    if (index == 17) {
      out.threads = std::stoi(field);
      break;
    }
  }
  // Clock ticks to seconds: at 100 ticks per second, 250 ticks are 2.5 s.
  out.cpuSeconds = static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  return true;
}

bool readStatus(int pid, OneProcess& out) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/status");
  if (!file) return false;
  std::string line;
  while (std::getline(file, line)) {
    std::istringstream words(line);
    std::string name;
    std::int64_t kib = 0;
    words >> name >> kib;
    if (name == "VmRSS:") out.rssKiB = kib;
    if (name == "VmHWM:") out.hwmKiB = kib;
  }
  return true;
}

}  // namespace

ProcessSample sampleProcesses(const std::vector<int>& pids) {
  ProcessSample sample;
  sample.ok = !pids.empty();
  for (const int pid : pids) {
    OneProcess one;
    if (!readStat(pid, one) || !readStatus(pid, one)) {
      // The others are still summed, but the sample is marked incomplete and record() drops it, so
      // a partial sum cannot distort the figures.
      sample.ok = false;
      continue;
    }
    sample.cpuSeconds += one.cpuSeconds;
    sample.rssKiB += one.rssKiB;
    sample.hwmKiB += one.hwmKiB;
    sample.threads += one.threads;
  }
  return sample;
}

ProcessWatch::ProcessWatch(std::vector<int> pids, int periodMs)
    : pids_(std::move(pids)), periodMs_(periodMs) {
  // Without a thread to join, stop() has nothing to do either.
  if (pids_.empty()) return;
  peakReset_ = true;
  for (const int pid : pids_) {
    // "5" resets the peak resident set size (VmHWM) to the current one.
    std::ofstream clear("/proc/" + std::to_string(pid) + "/clear_refs");
    clear << "5";
    clear.flush();
    if (!clear) peakReset_ = false;
  }
  // Taken after the reset and before the thread starts, because record() changes the fields
  // without a lock.
  first_ = sampleProcesses(pids_);
  record(first_);
  sampler_ = std::thread([this] {
    while (!stop_.load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(periodMs_));
      record(sampleProcesses(pids_));
    }
  });
}

ProcessWatch::~ProcessWatch() {
  stop();
}

// Waits up to about one period for the sampler to wake. Only after the join may this thread call
// record() again; a second call finds nothing to join and returns.
void ProcessWatch::stop() {
  if (!sampler_.joinable()) return;
  stop_.store(true);
  sampler_.join();
  const ProcessSample end = sampleProcesses(pids_);
  endOk_ = end.ok;
  record(end);
}

void ProcessWatch::record(const ProcessSample& sample) {
  // last_ thus remains the latest complete sample, even if a process has exited since.
  if (!sample.ok) return;
  last_ = sample;
  if (sample.rssKiB > peakRss_) peakRss_ = sample.rssKiB;
  if (sample.threads > peakThreads_) peakThreads_ = sample.threads;
}

}  // namespace tilara::bench
