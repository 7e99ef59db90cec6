// Connection admission: a count per client address and one in all, under one small lock that only
// accepting threads and ending connections take.
#include "server/connectionlimits.h"

#include <algorithm>
#include <utility>

namespace tilara {

// Slots reach these counts through their own shared_ptr, so they can give themselves back after
// the limits object is gone. admit raises both counts and returns a slot; the slot's destructor
// lowers them, wakes waitForRoom and then runs the callback. Threads that accept side by side must
// make waitForRoom and admit one step, or together they could pass the total.
struct TConnectionLimits::TSlot::TShared {
  std::mutex mutex;
  std::condition_variable released;
  std::unordered_map<std::string, int> byAddress;  // guarded by mutex; no zero counts kept
  int held = 0;                                    // guarded by mutex
  std::function<void()> onRelease;                 // guarded by mutex
};

TConnectionLimits::TSlot::TSlot(std::shared_ptr<TShared> shared, std::string address)
    : shared_(std::move(shared)), address_(std::move(address)) {}

TConnectionLimits::TSlot::~TSlot() {
  // Moving a slot empties its shared_, so the moved-from one gives nothing back.
  if (!shared_) return;
  std::function<void()> released;
  {
    std::lock_guard lock(shared_->mutex);
    --shared_->held;
    const auto it = shared_->byAddress.find(address_);
    if (it != shared_->byAddress.end() && --it->second == 0) shared_->byAddress.erase(it);
    // Copied here and called after the lock, so the callback may itself call held or admit.
    released = shared_->onRelease;
  }
  shared_->released.notify_all();
  if (released) released();
}

TConnectionLimits::TSlot& TConnectionLimits::TSlot::operator=(TSlot&& other) noexcept {
  if (this != &other) {
    // Takes over the old slot; its destructor gives that back when this block ends.
    const TSlot released(std::move(*this));
    shared_ = std::move(other.shared_);
    address_ = std::move(other.address_);
  }
  return *this;
}

TConnectionLimits::TConnectionLimits(int total, int perAddress)
    : total_(std::max(total, 1)),
      perAddress_(std::max(perAddress, 1)),
      shared_(std::make_shared<TSlot::TShared>()) {}

std::optional<TConnectionLimits::TSlot> TConnectionLimits::admit(const std::string& address) {
  std::lock_guard lock(shared_->mutex);
  // The limit is at least 1, so a refusal finds a count above zero and no zero entry stays behind.
  int& count = shared_->byAddress[address];
  if (count >= perAddress_) return std::nullopt;
  ++count;
  ++shared_->held;
  return TSlot(shared_, address);
}

bool TConnectionLimits::waitForRoom(std::chrono::milliseconds bound) const {
  std::unique_lock lock(shared_->mutex);
  return shared_->released.wait_for(lock, bound, [&] { return shared_->held < total_; });
}

void TConnectionLimits::onRelease(std::function<void()> released) {
  std::lock_guard lock(shared_->mutex);
  shared_->onRelease = std::move(released);
}

int TConnectionLimits::held() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->held;
}

}  // namespace tilara
