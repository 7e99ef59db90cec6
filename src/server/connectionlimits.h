// How many connections the server holds at once: in all, and from one client address. The
// accepting thread asks right after accept; the connection holds its slot until its exchange ends.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace tilara {

class TConnectionLimits {
 public:
  // Limits below 1 count as 1.
  TConnectionLimits(int total, int perAddress);

  // One held connection; given back when destroyed. May outlive the limits object.
  class TSlot {
   public:
    TSlot(TSlot&& other) noexcept = default;
    // Gives back the slot held so far, then takes `other`'s.
    TSlot& operator=(TSlot&& other) noexcept;
    TSlot(const TSlot&) = delete;
    TSlot& operator=(const TSlot&) = delete;
    ~TSlot();

   private:
    friend class TConnectionLimits;
    struct TShared;
    TSlot(std::shared_ptr<TShared> shared, std::string address);
    std::shared_ptr<TShared> shared_;
    std::string address_;
  };

  // A slot for a connection from `address`, or none when that address already holds its share.
  // The total is not checked here: waitForRoom comes first.
  [[nodiscard]] std::optional<TSlot> admit(const std::string& address);
  // True as soon as fewer connections than the total are held; false when `bound` passes first.
  [[nodiscard]] bool waitForRoom(std::chrono::milliseconds bound) const;

  // Called, with no lock held, each time a slot is given back (on the thread that gave it back):
  // an event loop re-arms its listener. Set before the first slot is taken.
  void onRelease(std::function<void()> released);

  [[nodiscard]] int total() const { return total_; }
  [[nodiscard]] int perAddress() const { return perAddress_; }
  [[nodiscard]] int held() const;

 private:
  const int total_;
  const int perAddress_;
  std::shared_ptr<TSlot::TShared> shared_;
};

}  // namespace tilara
