// Counts the connections that are being served, so that a program can let them finish (they use
// the chat application) before it ends, and keeps what they still need (the folder lock) until
// the last one has ended.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace tilara {

class TConnectionCount {
 public:
  // Held by a connection for its whole life, from the moment it is accepted.
  class TTicket {
   public:
    explicit TTicket(std::shared_ptr<TConnectionCount> count);
    ~TTicket();
    TTicket(TTicket&& other) noexcept = default;
    TTicket& operator=(TTicket&&) = delete;
    TTicket(const TTicket&) = delete;
    TTicket& operator=(const TTicket&) = delete;

   private:
    std::shared_ptr<TConnectionCount> count_;
  };

  [[nodiscard]] int running() const;
  // True once no connection runs; false when `bound` passes first.
  [[nodiscard]] bool waitIdle(std::chrono::milliseconds bound) const;

  // Keeps `keep` alive until no connection runs (let go at once when none runs now): a stopped
  // server's folder lock stays taken while its last connections may still write its files.
  void holdWhileBusy(std::shared_ptr<void> keep);

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable idle_;
  int running_ = 0;             // guarded by mutex_
  std::shared_ptr<void> held_;  // guarded by mutex_
};

}  // namespace tilara
