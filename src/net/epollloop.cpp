// The event loop on Linux: epoll for descriptors, an eventfd to be woken from other threads, and a
// map of timers ordered by time whose earliest bounds each wait.
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "net/eventloop.h"

namespace tilara {

namespace {

constexpr int kEventsPerWait = 64;

std::uint32_t epollEvents(unsigned interest, bool exclusive) {
  std::uint32_t events = 0;
  // An exclusive wait takes EPOLLIN and EPOLLOUT only.
  if (interest & TEventLoop::kRead) events |= exclusive ? EPOLLIN : EPOLLIN | EPOLLRDHUP;
  if (interest & TEventLoop::kWrite) events |= EPOLLOUT;
  if (exclusive) events |= EPOLLEXCLUSIVE;
  return events;
}

class TEpollLoop final : public TEventLoop {
 public:
  TEpollLoop()
      : epoll_(::epoll_create1(EPOLL_CLOEXEC)), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (epoll_ < 0 || wake_ < 0) {
      const int error = errno;
      closeAll();
      throw std::system_error(error, std::system_category(), "cannot make an event loop");
    }
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = wake_;
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &event) != 0) {
      const int error = errno;
      closeAll();
      throw std::system_error(error, std::system_category(), "cannot make an event loop");
    }
  }
  ~TEpollLoop() override { closeAll(); }
  TEpollLoop(const TEpollLoop&) = delete;
  TEpollLoop& operator=(const TEpollLoop&) = delete;

  bool watch(int fd, unsigned interest, TReady ready, bool exclusive) override {
    epoll_event event{};
    event.events = epollEvents(interest, exclusive);
    event.data.fd = fd;
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) != 0) return false;
    watched_[fd] = TWatch{std::make_shared<TReady>(std::move(ready)), interest, exclusive};
    return true;
  }

  void modify(int fd, unsigned interest) override {
    const auto it = watched_.find(fd);
    if (it == watched_.end() || it->second.interest == interest) return;
    it->second.interest = interest;
    epoll_event event{};
    event.events = epollEvents(interest, it->second.exclusive);
    event.data.fd = fd;
    if (it->second.exclusive) {
      // An exclusive wait cannot be modified, only taken away and made anew.
      ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
      if (interest != 0) ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event);
    } else {
      ::epoll_ctl(epoll_, EPOLL_CTL_MOD, fd, &event);
    }
  }

  void unwatch(int fd) override {
    const auto it = watched_.find(fd);
    if (it == watched_.end()) return;
    // An exclusive wait with nothing asked for is already gone from epoll.
    if (!it->second.exclusive || it->second.interest != 0) {
      ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
    }
    watched_.erase(it);
  }

  TTimerId addTimer(TTimePoint when, TTask task) override {
    const TTimerId id = nextTimer_++;
    const auto at = timers_.emplace(when, TTimer{id, std::move(task)});
    timerIndex_.emplace(id, at);
    return id;
  }

  void cancelTimer(TTimerId id) override {
    const auto it = timerIndex_.find(id);
    if (it == timerIndex_.end()) return;
    timers_.erase(it->second);
    timerIndex_.erase(it);
  }

  void post(TTask task) override {
    {
      std::lock_guard lock(postedMutex_);
      posted_.push_back(std::move(task));
    }
    signal();
  }

  void run() override {
    epoll_event events[kEventsPerWait];
    for (;;) {
      {
        std::lock_guard lock(postedMutex_);
        if (stopping_) return;
      }
      const int n = ::epoll_wait(epoll_, events, kEventsPerWait, waitMs());
      if (n < 0 && errno != EINTR) return;
      for (int i = 0; i < n; ++i) {
        const int fd = events[i].data.fd;
        if (fd == wake_) {
          std::uint64_t count = 0;
          (void)!::read(wake_, &count, sizeof count);
          continue;
        }
        const auto it = watched_.find(fd);
        if (it == watched_.end()) continue;  // unwatched by an earlier callback of this round
        unsigned got = 0;
        if (events[i].events & EPOLLIN) got |= kRead;
        if (events[i].events & EPOLLOUT) got |= kWrite;
        if (events[i].events & (EPOLLERR | EPOLLHUP | EPOLLRDHUP)) got |= kHangUp;
        // Kept alive by this copy while it runs, even if it unwatches itself.
        const std::shared_ptr<TReady> ready = it->second.ready;
        (*ready)(got);
      }
      runTimers();
      runPosted();
    }
  }

  void stop() override {
    {
      std::lock_guard lock(postedMutex_);
      stopping_ = true;
    }
    signal();
  }

 private:
  struct TWatch {
    std::shared_ptr<TReady> ready;
    unsigned interest = 0;
    bool exclusive = false;
  };
  struct TTimer {
    TTimerId id;
    TTask task;
  };
  using TTimers = std::multimap<TTimePoint, TTimer>;

  void signal() {
    const std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }

  void closeAll() {
    if (wake_ >= 0) ::close(wake_);
    if (epoll_ >= 0) ::close(epoll_);
    wake_ = epoll_ = -1;
  }

  // Milliseconds until the earliest timer (rounded up), -1 for none, 0 with work posted.
  int waitMs() {
    {
      std::lock_guard lock(postedMutex_);
      if (!posted_.empty()) return 0;
    }
    if (timers_.empty()) return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(
        timers_.begin()->first - std::chrono::steady_clock::now());
    if (left.count() <= 0) return 0;
    return left.count() > 0x7fffffff ? 0x7fffffff : static_cast<int>(left.count());
  }

  void runTimers() {
    const auto now = std::chrono::steady_clock::now();
    while (!timers_.empty() && timers_.begin()->first <= now) {
      TTask task = std::move(timers_.begin()->second.task);
      timerIndex_.erase(timers_.begin()->second.id);
      timers_.erase(timers_.begin());
      task();
    }
  }

  void runPosted() {
    std::vector<TTask> tasks;
    {
      std::lock_guard lock(postedMutex_);
      tasks.swap(posted_);
    }
    for (auto& task : tasks) task();
  }

  int epoll_;
  int wake_;
  std::unordered_map<int, TWatch> watched_;
  TTimers timers_;
  std::unordered_map<TTimerId, TTimers::iterator> timerIndex_;
  TTimerId nextTimer_ = 1;
  std::mutex postedMutex_;
  std::vector<TTask> posted_;  // guarded by postedMutex_
  bool stopping_ = false;      // guarded by postedMutex_
};

}  // namespace

std::unique_ptr<TEventLoop> TEventLoop::create() {
  return std::make_unique<TEpollLoop>();
}

}  // namespace tilara
