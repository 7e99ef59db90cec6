// The event loop that connections wait on instead of threads: descriptors with the readiness they
// wait for, timers, and work posted from other threads. One small interface, so that each system
// has its own implementation (epoll on Linux).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace tilara {

class TEventLoop {
 public:
  // What a descriptor waits for, and what it got (kHangUp: an error or the peer's close, reported
  // with what was asked for so that the next call finds out). Asked for alone, kHangUp waits for
  // the peer's close without reading: input that is there stays unread.
  enum : unsigned { kRead = 1, kWrite = 2, kHangUp = 4 };
  using TReady = std::function<void(unsigned events)>;
  using TTask = std::function<void()>;
  using TTimePoint = std::chrono::steady_clock::time_point;
  using TTimerId = std::uint64_t;

  virtual ~TEventLoop() = default;
  // The system's implementation. Throws std::system_error when it cannot be made.
  [[nodiscard]] static std::unique_ptr<TEventLoop> create();

  // The calls below, but post and stop, are for the loop's own thread only.

  // Starts waiting on `fd` for `interest`; `ready` runs on the loop each time it is ready. With
  // `exclusive`, of several loops that wait on the same descriptor only one is woken (a shared
  // listening socket). False when the system refuses.
  virtual bool watch(int fd, unsigned interest, TReady ready, bool exclusive = false) = 0;
  // Changes what `fd` waits for (0: nothing for now).
  virtual void modify(int fd, unsigned interest) = 0;
  // Stops waiting on `fd`; its callback is dropped (safe from within that callback).
  virtual void unwatch(int fd) = 0;
  // The same for a descriptor that the caller closes before returning to the loop: where the
  // system forgets a closed descriptor by itself, the call that would remove it is spared.
  virtual void unwatchClosing(int fd) { unwatch(fd); }
  // Runs `task` on the loop once `when` has come; cancelTimer prevents it (ids are never reused).
  virtual TTimerId addTimer(TTimePoint when, TTask task) = 0;
  virtual void cancelTimer(TTimerId id) = 0;

  // From any thread: runs `task` on the loop soon, in the order posted.
  virtual void post(TTask task) = 0;
  // Runs the loop on the calling thread until stop.
  virtual void run() = 0;
  // From any thread: ends run once the task running now, if any, has returned.
  virtual void stop() = 0;
};

}  // namespace tilara
