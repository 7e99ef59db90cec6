// The server's side of a benchmark run, read from /proc: CPU time, resident memory and threads of
// one or more processes (nginx: its master and workers), sampled while the load runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace tilara::bench {

struct ProcessSample {
  bool ok = false;          // every process could be read
  double cpuSeconds = 0;    // utime + stime, summed
  std::int64_t rssKiB = 0;  // VmRSS, summed
  std::int64_t hwmKiB = 0;  // VmHWM (peak resident since the last reset), summed
  int threads = 0;          // summed
};

// One reading of all `pids`.
[[nodiscard]] ProcessSample sampleProcesses(const std::vector<int>& pids);

// Samples `pids` every `periodMs` from construction to stop(), keeping the peaks. At the start it
// resets each process's VmHWM (possible for our own processes or as root) so that the peak
// belongs to this run.
class ProcessWatch {
 public:
  explicit ProcessWatch(std::vector<int> pids, int periodMs = 50);
  ~ProcessWatch();
  ProcessWatch(const ProcessWatch&) = delete;
  ProcessWatch& operator=(const ProcessWatch&) = delete;

  void stop();

  [[nodiscard]] bool watching() const { return !pids_.empty(); }
  // Every process could be read at the start and at the end.
  [[nodiscard]] bool measured() const { return first_.ok && endOk_; }
  [[nodiscard]] bool peakWasReset() const { return peakReset_; }
  [[nodiscard]] double cpuSeconds() const { return last_.cpuSeconds - first_.cpuSeconds; }
  [[nodiscard]] std::int64_t peakRssKiB() const { return peakRss_; }
  [[nodiscard]] std::int64_t peakHwmKiB() const { return last_.hwmKiB; }
  [[nodiscard]] int peakThreads() const { return peakThreads_; }
  [[nodiscard]] int threadsAtEnd() const { return last_.threads; }

 private:
  void record(const ProcessSample& sample);

  std::vector<int> pids_;
  int periodMs_;
  bool peakReset_ = false;
  bool endOk_ = false;
  ProcessSample first_, last_;
  std::int64_t peakRss_ = 0;
  int peakThreads_ = 0;
  std::atomic<bool> stop_{false};
  std::thread sampler_;
};

}  // namespace tilara::bench
