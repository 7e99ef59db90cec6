// The threads that accept and serve connections, as leader and followers: one thread, the leader,
// waits for a connection on the listening socket; the others that have nothing to do wait to be
// called. The leader that gets a connection first calls a follower (or starts a new thread) to
// lead in its place, then serves the connection itself: no listener thread hands connections over
// to connection threads, and every connection still gets a thread of its own and never waits for
// another connection's exchange. A thread whose connection has ended first takes a connection
// that is already waiting, if any, before it waits again: under load that spares the follower's
// wake-up and its own sleep. Only the leader waits, so that one connection wakes one thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "net/tcpblocksocket.h"
#include "server/connectioncount.h"
#include "server/connectionlimits.h"

namespace tilara {

class TConnectionThreads {
 public:
  // The connection's place in the limits, held while it is served; none without limits or after a
  // failed accept.
  using TSlot = std::optional<TConnectionLimits::TSlot>;
  // The connection's place in the count of served connections, taken when it is accepted.
  using TTicket = std::optional<TConnectionCount::TTicket>;
  // Serves one accepted connection on the thread that accepted it. After a failed accept it gets
  // the invalid socket (so that the failure can show where a connection's failures show).
  using TServe = std::function<void(TTCPBlockSocket connection, TSlot slot)>;
  // Told, in a line for the debug log, why a connection was closed unserved: its address already
  // holds its share, or no thread could be made to accept in its place.
  using TRefused = std::function<void(const std::string& line)>;

  struct TOptions {
    // How long the leader waits for a connection at most; a stop normally ends the wait at once.
    int acceptStepMs = 1000;
    // A follower that has not been called for this long ends; the leader stays.
    std::chrono::milliseconds idleLifetime = std::chrono::seconds(10);
    // After a failed accept (no descriptors left, say) the thread pauses, so that a lasting
    // failure cannot make it spin.
    std::chrono::milliseconds failurePause = std::chrono::milliseconds(50);
  };

  // Takes over the listening socket and starts the first thread. Throws std::system_error when
  // that thread cannot be made. With `limits`, threads accept only while fewer connections
  // than their total are held (others wait in the system's queue), and a connection whose address
  // already holds its share is closed at once, without waiting for its close to complete. With
  // `count`, every connection is counted there from its accept (before a stop can pass it) until
  // its serve has returned.
  TConnectionThreads(TTCPBlockSocket listener, TOptions options, TServe serve, TRefused refused,
                     std::shared_ptr<TConnectionLimits> limits = nullptr,
                     std::shared_ptr<TConnectionCount> count = nullptr);
  // Stops accepting and closes the listening socket; the threads that waited end, and are waited
  // for (briefly), so that a program that ends right after leaves no thread behind. Threads that
  // serve a connection finish it by themselves and then end.
  ~TConnectionThreads();
  TConnectionThreads(const TConnectionThreads&) = delete;
  TConnectionThreads& operator=(const TConnectionThreads&) = delete;

  // Threads that exist, and those of them that wait (the leader and the followers).
  [[nodiscard]] std::size_t threadCount() const;
  [[nodiscard]] std::size_t idleCount() const;

 private:
  // A follower's mailbox. Shared, so that a follower can be called after the lock is released
  // (the woken thread then finds the lock free) even if it has timed out meanwhile.
  struct TFollower {
    std::condition_variable wake;
    bool called = false;  // guarded by TShared::mutex: it leads from now on
  };
  // Outlives this object while threads still use it.
  struct TShared {
    TShared(TTCPBlockSocket socket, TOptions opts, TServe serveFn, TRefused refusedFn,
            std::shared_ptr<TConnectionLimits> connectionLimits,
            std::shared_ptr<TConnectionCount> connectionCount)
        : listener(std::move(socket)),
          options(opts),
          serve(std::move(serveFn)),
          refused(std::move(refusedFn)),
          limits(std::move(connectionLimits)),
          count(std::move(connectionCount)) {}
    TTCPBlockSocket listener;  // its descriptor is closed only while no thread waits or accepts
    const TOptions options;
    const TServe serve;
    const TRefused refused;
    const std::shared_ptr<TConnectionLimits> limits;  // may be null
    const std::shared_ptr<TConnectionCount> count;    // may be null
    mutable std::mutex mutex;
    std::condition_variable changed;  // notified when accepting, taking or threads fall
    std::size_t threads = 0;          // guarded by mutex
    bool accepting = false;           // guarded by mutex: the leader waits for a connection
    std::size_t taking = 0;           // guarded by mutex: threads in takeWaiting
    std::mutex admission;             // held from the room check to the slot
    std::size_t busy = 0;             // guarded by mutex: serving a connection
    bool closing = false;             // guarded by mutex
    // Guarded by mutex; the last one waited least, and is called first.
    std::vector<std::shared_ptr<TFollower>> followers;
  };

  // Starts a thread that leads at once and has already been counted; false (and uncounted) when
  // none can be made.
  static bool startLeader(const std::shared_ptr<TShared>& shared, std::string& reason);
  static void threadBody(const std::shared_ptr<TShared>& shared);
  // Waits for room in the limits, then for a connection (or the stop), and takes it; lock held on
  // entry and on return. An invalid socket with EAGAIN when nothing came.
  static TTCPBlockSocket lead(TShared& shared, std::unique_lock<std::mutex>& lock, TSlot& slot,
                              TTicket& ticket, int& error);
  // For a thread whose connection has ended: the connection that already waits, if any, taken
  // without waiting; else an invalid socket.
  static TTCPBlockSocket takeWaiting(TShared& shared, TSlot& slot, TTicket& ticket);
  // Accepts the pending connection if the limits have room, and gives it its slot. A connection
  // whose address already holds its share is closed, told, and reported as nothing (EAGAIN). The
  // ticket is taken before the accept and kept unless nothing is served.
  static TTCPBlockSocket take(TShared& shared, TSlot& slot, TTicket& ticket, int& error);

  std::shared_ptr<TShared> shared_;
};

}  // namespace tilara
