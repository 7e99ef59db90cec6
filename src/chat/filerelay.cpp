// The relays' chunks, window and waits.
#include "chat/filerelay.h"

#include <algorithm>
#include <utility>

#include "platform/platform.h"

namespace tilara {

// Passes files from a sender to a recipient as numbered chunks in memory, keeping the sender
// within a window of the recipient's position. Uploads add chunks and downloads release those
// before the one asked for; either step can satisfy a request registered through wait. One mutex
// guards all the state: the relays, the waits they refer to by id, the records of ended relays and
// the byte totals. Methods that end waits collect the callbacks under the lock and call them once
// it is released. An upload woken with Ok has stored nothing yet, so its caller must upload again.
void TFileRelays::configure(const TFileRelayLimits& limits) {
  std::lock_guard lock(mutex_);
  limits_ = limits;
  // With a window of 0 no chunk could satisfy n < released + window, so every upload would wait.
  limits_.window = std::max<std::size_t>(limits_.window, 1);
}

TFileRelayLimits TFileRelays::limits() const {
  std::lock_guard lock(mutex_);
  return limits_;
}

std::size_t TFileRelays::largestChunk() const {
  std::lock_guard lock(mutex_);
  return limits_.chunkSize + kChunkOverhead;
}

// The caller must hold mutex_, and the pointer is good only until drop erases the relay.
TFileRelays::TRelay* TFileRelays::find(const std::string& id) {
  const auto it = relays_.find(id);
  return it == relays_.end() ? nullptr : &it->second;
}

const TFileRelays::TRelay* TFileRelays::find(const std::string& id) const {
  const auto it = relays_.find(id);
  return it == relays_.end() ? nullptr : &it->second;
}

bool TFileRelays::endedFor(const std::string& id, const std::string& session,
                           const std::string& uid) const {
  const auto it = ended_.find(id);
  return it != ended_.end() && ((!session.empty() && it->second.senderSession == session) ||
                                (!uid.empty() && it->second.recipient == uid));
}

void TFileRelays::drop(std::map<std::string, TRelay>::iterator it, TWoken& woken,
                       TClock::time_point now) {
  // Makes room by forgetting the relay that ended first; its parties are then told NotYours
  // instead of Ended.
  if (ended_.size() >= kEndedKept) {
    ended_.erase(std::min_element(ended_.begin(), ended_.end(), [](const auto& a, const auto& b) {
      return a.second.at < b.second.at;
    }));
  }
  ended_.insert_or_assign(it->first, TEnded{it->second.senderSession, it->second.recipient, now});
  for (const auto& [n, chunk] : it->second.chunks) held_ -= chunk.bytes->size();
  reserved_ -= it->second.reserved;
  for (const std::uint64_t waitId : it->second.waits) {
    const auto w = waits_.find(waitId);
    // expire erases its own wait before it drops the relay, so an id listed here may have no entry
    // left. Skipping it keeps the expired wait from being woken.
    if (w == waits_.end()) continue;
    woken.emplace_back(std::move(w->second.wake), TResult{TCode::Ended, {}});
    waits_.erase(w);
  }
  relays_.erase(it);
}

void TFileRelays::dropIdle(TClock::time_point now, TWoken& woken) {
  for (auto it = relays_.begin(); it != relays_.end();) {
    // drop erases the element at it, so the next position is taken beforehand; erasing from a map
    // leaves other iterators valid.
    const auto next = std::next(it);
    if (it->second.waits.empty() && now - it->second.touched >= limits_.wait) drop(it, woken, now);
    it = next;
  }
  std::erase_if(ended_, [&](const auto& entry) { return now - entry.second.at >= limits_.wait; });
}

bool TFileRelays::satisfied(const TRelay& relay, const TWait& wait) const {
  // With released at 3 and a window of 4, chunks 3 to 6 may be uploaded and chunk 7 waits.
  if (wait.upload) return wait.n < relay.released + relay.window;
  return relay.chunks.contains(wait.n);
}

void TFileRelays::settle(TRelay& relay, TWoken& woken) {
  auto& ids = relay.waits;
  for (auto id = ids.begin(); id != ids.end();) {
    const auto w = waits_.find(*id);
    if (w == waits_.end() || !satisfied(relay, w->second)) {
      ++id;
      continue;
    }
    TResult result{TCode::Ok, {}};
    // This copies the shared pointer, not the bytes, and the chunk stays in the relay until a
    // later download releases it.
    if (!w->second.upload) result.chunk = relay.chunks.at(w->second.n);
    woken.emplace_back(std::move(w->second.wake), std::move(result));
    waits_.erase(w);
    id = ids.erase(id);
  }
}

void TFileRelays::wakeAll(TWoken& woken) {
  for (auto& [wake, result] : woken) wake(std::move(result));
}

TFileRelays::TOpened TFileRelays::open(const std::string& senderUID,
                                       const std::string& senderSession,
                                       const std::string& recipientUID, TClock::time_point now) {
  TWoken woken;
  TOpened opened;
  {
    std::lock_guard lock(mutex_);
    // Idle relays go first, so that their reservations and their places in the sender's count are
    // free for the checks below.
    dropIdle(now, woken);
    // The window's worth of the largest chunks: what the relay may ever hold at once.
    const std::size_t reservation = limits_.window * (limits_.chunkSize + kChunkOverhead);
    if (!limits_.enabled) {
      opened.code = TCode::Off;
    } else if (released_) {
      opened.code = TCode::Ended;
    } else if (static_cast<std::size_t>(
                   std::count_if(relays_.begin(), relays_.end(), [&](const auto& r) {
                     return r.second.sender == senderUID;
                   })) >= limits_.perUser) {
      opened.code = TCode::TooMany;
    } else if (reserved_ + reservation > limits_.memory) {
      // With the default limits a relay reserves 4 * (2097152 + 256) = 8389632 bytes, so four fit
      // into 41943040 and a fifth is refused.
      opened.code = TCode::NoMemory;
    } else {
      std::string id = randomHexID();
      while (relays_.contains(id)) id = randomHexID();
      TRelay& relay = relays_[id];
      relay.sender = senderUID;
      relay.senderSession = senderSession;
      relay.recipient = recipientUID;
      relay.touched = now;
      // The window and the reservation are kept per relay, so a later configure changes neither,
      // and drop gives back exactly what was taken here.
      relay.window = limits_.window;
      relay.reserved = reservation;
      reserved_ += reservation;
      opened.id = std::move(id);
    }
  }
  // Called outside the lock because a callback may use the store again, and std::mutex must not be
  // locked twice by one thread.
  wakeAll(woken);
  return opened;
}

TFileRelays::TCode TFileRelays::close(const std::string& id, const std::string& session,
                                      const std::string& uid, TClock::time_point now) {
  TWoken woken;
  TCode code = TCode::Ok;
  {
    std::lock_guard lock(mutex_);
    dropIdle(now, woken);
    const auto it = relays_.find(id);
    if (it == relays_.end()) {
      // Closing a relay of one's own that has ended already is done.
      if (!endedFor(id, session, uid)) code = TCode::NotYours;
    } else if (it->second.senderSession != session && it->second.recipient != uid) {
      code = TCode::NotYours;
    } else {
      drop(it, woken, now);
    }
  }
  wakeAll(woken);
  return code;
}

TFileRelays::TCode TFileRelays::upload(const std::string& id, const std::string& session,
                                       std::uint64_t n, bool last, std::string&& body,
                                       TClock::time_point now) {
  TWoken woken;
  TCode code = TCode::Ok;
  {
    std::lock_guard lock(mutex_);
    dropIdle(now, woken);
    TRelay* relay = find(id);
    if (relay == nullptr || relay->senderSession != session) {
      // Ended is told only to the session that was the sender of a relay now gone; a live relay of
      // another session gives NotYours. The empty uid keeps the recipient test out of it.
      code = relay == nullptr && endedFor(id, session, {}) ? TCode::Ended : TCode::NotYours;
    } else {
      relay->touched = now;
      const bool beyondLast = relay->lastChunk && n > *relay->lastChunk;
      // A last mark below a chunk already held, or a second mark elsewhere, leaves a file with
      // no one end.
      const bool badLast = last && ((relay->lastChunk && *relay->lastChunk != n) ||
                                    (!relay->chunks.empty() && relay->chunks.rbegin()->first > n));
      // These refusals come before the window test, so a chunk that is already invalid is not told
      // to wait. Sending a held chunk again is refused as well.
      if (n < relay->released || relay->chunks.contains(n) || beyondLast || badLast ||
          body.size() > limits_.chunkSize + kChunkOverhead) {
        code = TCode::Malformed;
      } else if (n >= relay->released + relay->window) {
        // The body has not been moved from at this point, so the caller can send it again after
        // the wait.
        code = TCode::Waiting;
      } else {
        // Within the window: the relay's reservation has room for it.
        held_ += body.size();
        if (last) relay->lastChunk = n;
        // The size was added to held_ before this move, since a moved-from string has no specified
        // size. Shared ownership lets a reader keep the bytes after the relay frees the chunk.
        relay->chunks.emplace(n,
                              TChunk{std::make_shared<const std::string>(std::move(body)), last});
        settle(*relay, woken);
      }
    }
  }
  wakeAll(woken);
  return code;
}

TFileRelays::TResult TFileRelays::download(const std::string& id, const std::string& uid,
                                           std::uint64_t n, TClock::time_point now) {
  TWoken woken;
  TResult result{TCode::Ok, {}};
  {
    std::lock_guard lock(mutex_);
    dropIdle(now, woken);
    TRelay* relay = find(id);
    if (relay == nullptr || relay->recipient != uid) {
      result.code = relay == nullptr && endedFor(id, {}, uid) ? TCode::Ended : TCode::NotYours;
    } else {
      relay->touched = now;
      // Chunk n itself is not released by its own download, so it can be asked for again, but once
      // n + 1 has been asked for it is refused.
      if (n < relay->released || (relay->lastChunk && n > *relay->lastChunk)) {
        result.code = TCode::Malformed;
      } else {
        // Everything before n has arrived: freed, and the window moves on.
        relay->released = n;
        // With chunks 0 to 3 held and a window of 4, asking for 2 frees 0 and 1 and lets uploads
        // up to 5 in. This happens even when chunk n has yet to come.
        while (!relay->chunks.empty() && relay->chunks.begin()->first < n) {
          held_ -= relay->chunks.begin()->second.bytes->size();
          relay->chunks.erase(relay->chunks.begin());
        }
        settle(*relay, woken);
        const auto chunk = relay->chunks.find(n);
        if (chunk == relay->chunks.end()) {
          result.code = TCode::Waiting;
        } else {
          result.chunk = chunk->second;
        }
      }
    }
  }
  wakeAll(woken);
  return result;
}

bool TFileRelays::uploadWaits(const std::string& id, const std::string& session,
                              std::uint64_t n) const {
  std::lock_guard lock(mutex_);
  const TRelay* relay = find(id);
  return relay != nullptr && relay->senderSession == session &&
         !(relay->lastChunk && n > *relay->lastChunk) && n >= relay->released + relay->window;
}

std::uint64_t TFileRelays::wait(const std::string& id, std::uint64_t n, bool upload, TWake wake) {
  // Stands when the relay ended between the Waiting reply and this call.
  TResult now{TCode::Ended, {}};
  {
    std::lock_guard lock(mutex_);
    TRelay* relay = find(id);
    if (relay != nullptr) {
      TWait entry{id, n, upload, std::move(wake)};
      // Tested again under the lock, because the chunk may have come or the window moved since the
      // caller was told Waiting; that wake would otherwise be missed.
      if (!satisfied(*relay, entry)) {
        // Ids start at 1, which leaves 0 to mean that the wait is over.
        const std::uint64_t waitId = nextWait_++;
        waits_.emplace(waitId, std::move(entry));
        relay->waits.push_back(waitId);
        return waitId;
      }
      now.code = TCode::Ok;
      if (!upload) now.chunk = relay->chunks.at(n);
      wake = std::move(entry.wake);
    }
  }
  wake(std::move(now));
  return 0;
}

bool TFileRelays::expire(std::uint64_t waitId) {
  TWoken woken;
  {
    std::lock_guard lock(mutex_);
    const auto w = waits_.find(waitId);
    // Whoever removes the entry under the lock decides how the wait ends, so a wait already
    // settled cannot also expire.
    if (w == waits_.end()) return false;
    // Copied, since erasing the wait destroys the string it holds.
    const std::string relay = w->second.relay;
    waits_.erase(w);
    if (const auto it = relays_.find(relay); it != relays_.end()) drop(it, woken, TClock::now());
  }
  wakeAll(woken);
  return true;
}

bool TFileRelays::cancel(std::uint64_t waitId) {
  std::lock_guard lock(mutex_);
  const auto w = waits_.find(waitId);
  if (w == waits_.end()) return false;
  // The id leaves the relay's list too, as a relay with a listed wait is never dropped as idle.
  if (TRelay* relay = find(w->second.relay)) std::erase(relay->waits, waitId);
  waits_.erase(w);
  return true;
}

void TFileRelays::sweep(TClock::time_point now) {
  TWoken woken;
  {
    std::lock_guard lock(mutex_);
    dropIdle(now, woken);
  }
  wakeAll(woken);
}

void TFileRelays::release() {
  TWoken woken;
  {
    std::lock_guard lock(mutex_);
    // Set under the same lock as the drops, so no open can add a relay after the loop has emptied
    // the map.
    released_ = true;
    while (!relays_.empty()) drop(relays_.begin(), woken, TClock::now());
  }
  wakeAll(woken);
}

void TFileRelays::resume() {
  std::lock_guard lock(mutex_);
  released_ = false;
}

// Counts chunks still in a relay; bytes that a reader keeps after their release are not included.
std::size_t TFileRelays::heldBytes() const {
  std::lock_guard lock(mutex_);
  return held_;
}

std::size_t TFileRelays::reservedBytes() const {
  std::lock_guard lock(mutex_);
  return reserved_;
}

std::size_t TFileRelays::count() const {
  std::lock_guard lock(mutex_);
  return relays_.size();
}

}  // namespace tilara
