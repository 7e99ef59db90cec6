// The event loop on Linux: epoll for descriptors and an eventfd to be woken from other threads; the
// earliest timer bounds each wait.
#ifndef _WIN32
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "net/eventloopbase.h"

namespace tilara {

namespace {

constexpr int kEventsPerWait = 64;

std::uint32_t epollEvents(unsigned interest, bool exclusive) {
  std::uint32_t events = 0;
  // An exclusive wait takes EPOLLIN and EPOLLOUT only.
  if (interest & TEventLoop::kRead) events |= exclusive ? EPOLLIN : EPOLLIN | EPOLLRDHUP;
  if (interest & TEventLoop::kWrite) events |= EPOLLOUT;
  if (interest & TEventLoop::kHangUp) events |= EPOLLRDHUP;
  if (exclusive) events |= EPOLLEXCLUSIVE;
  return events;
}

class TEpollLoop final : public TEventLoopBase {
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

  void unwatchClosing(int fd) override {
    const auto it = watched_.find(fd);
    if (it == watched_.end()) return;
    // A shared listening socket stays open for the other loops; a connection's socket has no
    // other copy, so its close ends its wait.
    if (it->second.exclusive) return unwatch(fd);
    watched_.erase(it);
  }

  void run() override {
    epoll_event events[kEventsPerWait];
    for (;;) {
      if (stopping()) return;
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
      runDue();
    }
  }

 private:
  struct TWatch {
    std::shared_ptr<TReady> ready;
    unsigned interest = 0;
    bool exclusive = false;
  };

  void wake() override {
    const std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }

  void closeAll() {
    if (wake_ >= 0) ::close(wake_);
    if (epoll_ >= 0) ::close(epoll_);
    wake_ = epoll_ = -1;
  }

  int epoll_;
  int wake_;
  std::unordered_map<int, TWatch> watched_;
};

}  // namespace

std::unique_ptr<TEventLoop> TEventLoop::create() {
  return std::make_unique<TEpollLoop>();
}

}  // namespace tilara
#endif  // !_WIN32
