// Connection threads that accept for themselves. A connection handed from a listener thread to a
// connection thread waits for a wake-up on a lock and a context switch before its first byte is
// read, and under load the one listener thread gets only its share of the processors; here the
// thread that accepted goes on to serve at once, and the hand-over is of the lead instead, which
// the next connection needs only later.
// Threads stay for the next connection instead of ending, because a new thread per connection
// costs more than its request: its stack (mapped, and on exit given back with a TLB shootdown on
// every core) and OpenSSL's per-thread random generators, seeded on its first handshake.
#include "server/connectionthreads.h"

#include <openssl/crypto.h>

#include <cerrno>
#include <system_error>
#include <thread>
#include <utility>

#include "net/socketcalls.h"

namespace tilara {

namespace {

// A thread that waited for a connection needs only to wake up and end; the bound only keeps a stop
// from hanging.
constexpr auto kIdleEndBound = std::chrono::seconds(5);

}  // namespace

TConnectionThreads::TConnectionThreads(TTCPBlockSocket listener, TOptions options, TServe serve,
                                       TRefused refused, std::shared_ptr<TConnectionLimits> limits,
                                       std::shared_ptr<TConnectionCount> count)
    : shared_(std::make_shared<TShared>(std::move(listener), options, std::move(serve),
                                        std::move(refused), std::move(limits), std::move(count))) {
  shared_->threads = 1;
  std::string reason;
  if (!startLeader(shared_, reason)) {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                            reason);
  }
}

TConnectionThreads::~TConnectionThreads() {
  std::unique_lock lock(shared_->mutex);
  shared_->closing = true;
  shared_->listener.stopAccepting();
  for (const auto& follower : shared_->followers) follower->wake.notify_one();
  // The descriptor may be closed only once no thread can wait or accept on it: a new descriptor
  // with its number would otherwise be accepted on. The wait ends within one step at the latest.
  const auto stepBound =
      std::chrono::milliseconds(2 * shared_->options.acceptStepMs) + kIdleEndBound;
  if (shared_->changed.wait_for(lock, stepBound,
                                [&] { return !shared_->accepting && shared_->taking == 0; })) {
    shared_->listener.closeSocket();
  }
  // Threads that do not serve a connection are ending now.
  shared_->changed.wait_for(lock, kIdleEndBound, [&] { return shared_->threads == shared_->busy; });
}

std::size_t TConnectionThreads::threadCount() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->threads;
}

std::size_t TConnectionThreads::idleCount() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->followers.size() + (shared_->accepting ? 1 : 0);
}

bool TConnectionThreads::startLeader(const std::shared_ptr<TShared>& shared, std::string& reason) {
  try {
    std::thread([shared] { threadBody(shared); }).detach();
    return true;
  } catch (const std::exception& e) {
    reason = e.what();
  }
  std::lock_guard lock(shared->mutex);
  --shared->threads;
  shared->changed.notify_all();
  return false;
}

TTCPBlockSocket TConnectionThreads::lead(TShared& shared, std::unique_lock<std::mutex>& lock,
                                         TSlot& slot, TTicket& ticket, int& error) {
  shared.accepting = true;
  lock.unlock();
  // While every connection is held, new ones wait in the system's queue: nothing is accepted that
  // could not be served, and no descriptor runs out.
  TTCPBlockSocket connection(-1);
  if (shared.limits &&
      !shared.limits->waitForRoom(std::chrono::milliseconds(shared.options.acceptStepMs))) {
    error = EAGAIN;
  } else if ((error = shared.listener.waitForConnection()) == 0) {
    connection = take(shared, slot, ticket, error);
  }
  lock.lock();
  shared.accepting = false;
  if (shared.closing) shared.changed.notify_all();
  return connection;
}

TTCPBlockSocket TConnectionThreads::takeWaiting(TShared& shared, TSlot& slot, TTicket& ticket) {
  std::unique_lock lock(shared.mutex);
  if (shared.closing) return TTCPBlockSocket(-1);
  ++shared.taking;
  lock.unlock();
  int error = 0;
  TTCPBlockSocket connection = take(shared, slot, ticket, error);
  if (!connection.valid()) ticket.reset();
  lock.lock();
  --shared.taking;
  if (shared.closing) shared.changed.notify_all();
  return connection;  // a failed accept is left to the leader, whose exchange then says so
}

TTCPBlockSocket TConnectionThreads::take(TShared& shared, TSlot& slot, TTicket& ticket,
                                         int& error) {
  // The room, the accept and the slot in one step: threads that accept side by side must not pass
  // the total between them.
  std::unique_lock admission(shared.admission);
  if (shared.limits && !shared.limits->waitForRoom(std::chrono::milliseconds(0))) {
    error = EAGAIN;
    return TTCPBlockSocket(-1);
  }
  // Counted before it exists: a stop that has not yet seen this thread busy still finds the
  // connection in the count, and whoever waits for the count waits for it.
  if (shared.count) ticket.emplace(shared.count);
  TTCPBlockSocket connection = shared.listener.acceptWaiting(error);
  if (!connection.valid() &&
      (error == EAGAIN || error == EWOULDBLOCK || error == EINTR || error == EINVAL)) {
    ticket.reset();
  }
  if (!shared.limits || !connection.valid()) return connection;
  const std::string address = connection.peerAddress();
  slot = shared.limits->admit(address);
  if (slot) return connection;
  admission.unlock();
  // Refused without holding the admission, and closed without waiting for the peer to take the
  // close: a flood of refusals must not keep other addresses from being accepted.
  shared.refused("Connection refused: " + address + " already holds " +
                 std::to_string(shared.limits->perAddress()) + " connections");
  connection.closeWithoutLinger();
  ticket.reset();
  error = EAGAIN;  // as if nothing had come
  return connection;
}

void TConnectionThreads::threadBody(const std::shared_ptr<TShared>& shared) {
  // A peer that closes early must not end the process.
  ignoreBrokenPipe();
  const auto me = std::make_shared<TFollower>();
  bool leading = true;  // a thread is started to lead
  std::unique_lock lock(shared->mutex);
  while (!shared->closing) {
    if (!leading) {
      me->called = false;
      shared->followers.push_back(me);
      me->wake.wait_for(lock, shared->options.idleLifetime,
                        [&] { return me->called || shared->closing; });
      if (!me->called) {
        // Timed out or closing: whoever calls followers must no longer see this one.
        std::erase(shared->followers, me);
        break;
      }
      leading = true;
      continue;
    }
    int error = 0;
    TSlot slot;
    TTicket ticket;
    TTCPBlockSocket connection = lead(*shared, lock, slot, ticket, error);
    const bool acceptFailed = !connection.valid();
    if (acceptFailed && (error == EAGAIN || error == EWOULDBLOCK || error == EINTR ||
                         (error == EINVAL && shared->closing))) {
      continue;  // nothing came: lead on
    }
    // A connection: another thread leads from now on. A failed accept (no descriptors left, say)
    // keeps the lead here; its exchange fails at once and says so.
    std::shared_ptr<TFollower> next;
    bool startNew = false;
    if (!acceptFailed && !shared->closing) {
      leading = false;
      if (!shared->followers.empty()) {
        // The follower that waited least: its stack and caches are the warmest.
        next = std::move(shared->followers.back());
        shared->followers.pop_back();
        next->called = true;
      } else {
        ++shared->threads;
        startNew = true;
      }
    }
    ++shared->busy;
    lock.unlock();
    if (next) next->wake.notify_one();
    std::string reason;
    if (startNew && !startLeader(shared, reason)) {
      // No thread can take the lead: this one keeps it, and the connection is closed unserved.
      leading = true;
      connection.closeSocket();
      shared->refused("Connection thread not created: " + reason);
    } else {
      for (;;) {
        try {
          shared->serve(std::move(connection), std::move(slot));
        } catch (...) {
          // A connection's failure ends that connection only.
        }
        ticket.reset();  // only after the connection's state is gone
        if (acceptFailed) {
          std::this_thread::sleep_for(shared->options.failurePause);
          break;
        }
        // Under load the next connection is already waiting: taken here, it needs neither a
        // follower's wake-up nor this thread's sleep.
        slot.reset();
        connection = takeWaiting(*shared, slot, ticket);
        if (!connection.valid()) break;
      }
    }
    lock.lock();
    --shared->busy;
  }
  lock.unlock();
  // OpenSSL frees this thread's state (random generators, error queue) only at the thread's very
  // end; freed here, it is gone before the close that waits for this thread returns.
  OPENSSL_thread_stop();
  lock.lock();
  --shared->threads;
  shared->changed.notify_all();
}

}  // namespace tilara
