// The event loop on Windows: WSAPoll over the loop's sockets, each wait bounded by the earliest
// timer, and a connected pair of loopback sockets to be woken from other threads (Windows has no
// eventfd, and WSAPoll waits on sockets only). WSAPoll has no exclusive wake-up: every loop that
// waits on a shared listening socket is woken, and those that find no connection left go back to
// waiting. That is enough for a LAN's connection counts.
#ifdef _WIN32
#include <cerrno>
#include <cstdint>
#include <memory>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "net/eventloopbase.h"
#include "net/socketcalls.h"

namespace tilara {

namespace {

short pollEvents(unsigned interest) {
  short events = 0;
  if (interest & TEventLoop::kRead) events |= POLLRDNORM;
  if (interest & TEventLoop::kWrite) events |= POLLWRNORM;
  // kHangUp alone asks for nothing: WSAPoll reports a disconnection (POLLHUP) and errors anyway.
  return events;
}

class TWsaPollLoop final : public TEventLoopBase {
 public:
  TWsaPollLoop() {
    int reader = -1;
    int writer = -1;
    connectedSocketPair(reader, writer);
    wakeReader_ = TSocketHandle(reader);
    wakeWriter_ = TSocketHandle(writer);
    const BOOL on = TRUE;
    ::setsockopt(static_cast<SOCKET>(writer), IPPROTO_TCP, TCP_NODELAY,
                 reinterpret_cast<const char*>(&on), sizeof on);
  }
  TWsaPollLoop(const TWsaPollLoop&) = delete;
  TWsaPollLoop& operator=(const TWsaPollLoop&) = delete;

  bool watch(int fd, unsigned interest, TReady ready, bool /*exclusive*/) override {
    if (fd < 0 || watched_.count(fd) != 0) return false;
    watched_[fd] = TWatch{std::make_shared<TReady>(std::move(ready)), interest, nextSerial_++};
    return true;
  }

  void modify(int fd, unsigned interest) override {
    const auto it = watched_.find(fd);
    if (it != watched_.end()) it->second.interest = interest;
  }

  void unwatch(int fd) override { watched_.erase(fd); }

  void run() override {
    std::vector<pollfd> entries;
    std::vector<std::uint64_t> serials;  // the watch each entry was made for
    for (;;) {
      if (stopping()) return;
      entries.clear();
      serials.clear();
      entries.push_back(entry(wakeReader_.get(), POLLRDNORM));
      serials.push_back(0);
      for (const auto& [fd, watch] : watched_) {
        if (watch.interest == 0) continue;
        entries.push_back(entry(fd, pollEvents(watch.interest)));
        serials.push_back(watch.serial);
      }
      const int n = pollSockets(entries.data(), entries.size(), waitMs());
      if (n < 0 && errno != EINTR) return;
      if (n > 0) {
        if (entries[0].revents != 0) drainWakes();
        for (std::size_t i = 1; i < entries.size(); ++i) {
          if (entries[i].revents != 0) dispatch(entries[i], serials[i]);
        }
      }
      runDue();
    }
  }

 private:
  struct TWatch {
    std::shared_ptr<TReady> ready;
    unsigned interest = 0;
    std::uint64_t serial = 0;
  };

  static pollfd entry(int fd, short events) {
    pollfd made{};
    made.fd = static_cast<SOCKET>(fd);
    made.events = events;
    return made;
  }

  void dispatch(const pollfd& got, std::uint64_t serial) {
    const auto it = watched_.find(static_cast<int>(got.fd));
    // Unwatched by an earlier callback of this round, or watched anew under a reused number.
    if (it == watched_.end() || it->second.serial != serial) return;
    unsigned events = 0;
    if (got.revents & (POLLRDNORM | POLLRDBAND)) events |= kRead;
    if (got.revents & POLLWRNORM) events |= kWrite;
    if (got.revents & (POLLERR | POLLHUP | POLLNVAL)) events |= kHangUp | it->second.interest;
    // Kept alive by this copy while it runs, even if it unwatches itself.
    const std::shared_ptr<TReady> ready = it->second.ready;
    (*ready)(events);
  }

  void wake() override {
    const char one = 1;
    // A full buffer means a wake-up is already waiting.
    (void)sendSome(wakeWriter_.get(), &one, 1);
  }

  void drainWakes() {
    char scratch[64];
    while (receiveSome(wakeReader_.get(), scratch, sizeof scratch) > 0) {
    }
  }

  TSocketHandle wakeReader_;
  TSocketHandle wakeWriter_;
  std::unordered_map<int, TWatch> watched_;
  std::uint64_t nextSerial_ = 1;
};

}  // namespace

std::unique_ptr<TEventLoop> TEventLoop::create() {
  return std::make_unique<TWsaPollLoop>();
}

}  // namespace tilara
#endif  // _WIN32
