// What every event loop implementation shares: the timers, the work posted from other threads and
// the stop. An implementation adds the wait on its descriptors and the wake-up from other threads.
#pragma once

#include <map>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "net/eventloop.h"

namespace tilara {

class TEventLoopBase : public TEventLoop {
 public:
  TTimerId addTimer(TTimePoint when, TTask task) override;
  void cancelTimer(TTimerId id) override;
  void post(TTask task) override;
  void stop() override;

 protected:
  // Ends the wait in progress (or the next one) from any thread.
  virtual void wake() = 0;
  // Whether stop has been called.
  [[nodiscard]] bool stopping();
  // Milliseconds until the earliest timer (rounded up), -1 for none, 0 with work posted.
  [[nodiscard]] int waitMs();
  // Runs the timers whose time has come, then the work posted so far.
  void runDue();

 private:
  struct TTimer {
    TTimerId id;
    TTask task;
  };
  using TTimers = std::multimap<TTimePoint, TTimer>;

  TTimers timers_;
  std::unordered_map<TTimerId, TTimers::iterator> timerIndex_;
  TTimerId nextTimer_ = 1;
  std::mutex postedMutex_;
  std::vector<TTask> posted_;  // guarded by postedMutex_
  bool stopping_ = false;      // guarded by postedMutex_
};

}  // namespace tilara
