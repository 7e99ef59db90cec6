// Files relayed through the server: each relay carries one file from its sender's session to the
// sessions of one recipient, in numbered chunks held in memory only. The sender may run ahead of
// the recipient by a window of chunks; a chunk asked for by the recipient releases every earlier
// one. Each relay reserves its window's worth of memory when it opens, so a relay that is let in
// always has room for its chunks, and one that would not fit is refused at once. Requests that
// must wait (an upload past the window, a download of a chunk not yet there) wait as callbacks, so
// a thread or an event loop can wait alike. The store has a lock of its own, held for no callback.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tilara {

struct TFileRelayLimits {
  bool enabled = true;
  std::size_t chunkSize = 2097152;        // the sender's plaintext bytes per chunk
  std::size_t window = 4;                 // chunks the sender may run ahead of the recipient
  std::size_t memory = 41943040;          // chunk bytes all relays may reserve together
  std::size_t perUser = 4;                // relays one user may have open as their sender
  std::chrono::milliseconds wait{60000};  // longest wait of a request, and longest idle time
};

class TFileRelays {
 public:
  using TClock = std::chrono::steady_clock;
  // What an encrypted chunk may carry beyond the plaintext (its tag and any framing of the page).
  static constexpr std::size_t kChunkOverhead = 256;

  // The reply codes of the relay routes; Waiting is no reply yet.
  enum class TCode {
    Ok = 0,
    NotYours = 1,  // no such relay for the asking session: the reply of a session that is gone
    Off = 10,
    TooMany = 11,
    NoMemory = 12,
    Ended = 13,
    Malformed = 14,
    Waiting = -1,
  };

  struct TChunk {
    std::shared_ptr<const std::string> bytes;
    bool last = false;
  };
  // How a request that waited ends: Ok (with the chunk, for a download) or Ended.
  struct TResult {
    TCode code = TCode::Ended;
    TChunk chunk;
  };
  // Called once, with no lock of the store held, on the thread that ended the wait.
  using TWake = std::function<void(TResult)>;

  void configure(const TFileRelayLimits& limits);
  [[nodiscard]] TFileRelayLimits limits() const;

  // Largest body of one chunk upload.
  [[nodiscard]] std::size_t largestChunk() const;

  struct TOpened {
    TCode code = TCode::Ok;
    std::string id;
  };
  // A relay from `senderSession` (of `senderUID`) to every session of `recipientUID`. It reserves
  // its window of the largest chunks; NoMemory when that does not fit beside the others'.
  TOpened open(const std::string& senderUID, const std::string& senderSession,
               const std::string& recipientUID, TClock::time_point now);
  // Ends the relay at once: its chunks are freed and its waiting requests end with Ended. The
  // sender's session or any session of the recipient may close it.
  TCode close(const std::string& id, const std::string& session, const std::string& uid,
              TClock::time_point now);

  // Stores chunk `n` of the sender's session (the body is moved in). Ok once it is held; Waiting
  // when it lies beyond the window: then nothing is stored, the body stays with the caller, and
  // `wait` tells when the window reaches it (the window only moves on, so it is stored then).
  TCode upload(const std::string& id, const std::string& session, std::uint64_t n, bool last,
               std::string&& body, TClock::time_point now);
  // Chunk `n` for a session of the recipient `uid`, releasing every chunk before it: Ok with the
  // chunk, Waiting when it has not come yet (see `wait`), or a refusal.
  TResult download(const std::string& id, const std::string& uid, std::uint64_t n,
                   TClock::time_point now);

  // Whether an upload of chunk `n` by `session` would be told Waiting: known before its body is
  // read, so that the body can stay unread while it waits. False for what would be refused.
  [[nodiscard]] bool uploadWaits(const std::string& id, const std::string& session,
                                 std::uint64_t n) const;

  // Registers the wait of an upload (`upload` true) or a download of chunk `n` that was told
  // Waiting. Returns its id; 0 when it is over already, and then `wake` has been called.
  std::uint64_t wait(const std::string& id, std::uint64_t n, bool upload, TWake wake);
  // The wait has run out of time: its relay is dropped (every other wait on it ends with Ended).
  // False when the wait was over already (its wake is on its way); it is not woken either way.
  bool expire(std::uint64_t waitId);
  // Takes a wait back without waking it; false when it was over already.
  bool cancel(std::uint64_t waitId);

  // Drops the relays that nothing has touched for the wait time and that nothing waits on (every
  // other call does so too).
  void sweep(TClock::time_point now);

  // Ends every relay and makes new ones fail with Ended, until resume: a stopping server answers
  // its waiting requests at once.
  void release();
  void resume();

  // Chunk bytes held now, the bytes the open relays have reserved, and open relays.
  [[nodiscard]] std::size_t heldBytes() const;
  [[nodiscard]] std::size_t reservedBytes() const;
  [[nodiscard]] std::size_t count() const;

 private:
  struct TRelay {
    std::string sender;
    std::string senderSession;
    std::string recipient;
    std::map<std::uint64_t, TChunk> chunks;  // held, by number
    std::uint64_t released = 0;              // every chunk below this is released
    std::optional<std::uint64_t> lastChunk;  // the number marked last, once known
    std::size_t window = 1;                  // as configured when it opened
    std::size_t reserved = 0;                // bytes of its window, counted in reserved_
    std::vector<std::uint64_t> waits;
    TClock::time_point touched{};
  };
  struct TWait {
    std::string relay;
    std::uint64_t n = 0;
    bool upload = false;
    TWake wake;
  };
  using TWoken = std::vector<std::pair<TWake, TResult>>;

  // A relay that ended a short while ago (for the wait time): its own sender and recipient are
  // told Ended, not the reply to a stranger, so their pages say that the relay ended.
  struct TEnded {
    std::string senderSession;
    std::string recipient;
    TClock::time_point at{};
  };
  static constexpr std::size_t kEndedKept = 1024;

  // The relay of `id`, or nullptr.
  TRelay* find(const std::string& id);
  [[nodiscard]] const TRelay* find(const std::string& id) const;
  // Whether `id` ended lately and the session (`session`) or user (`uid`) took part in it; an
  // empty name takes no part.
  [[nodiscard]] bool endedFor(const std::string& id, const std::string& session,
                              const std::string& uid) const;
  // Removes the relay, freeing its chunks; its waits go to `woken` with Ended.
  void drop(std::map<std::string, TRelay>::iterator it, TWoken& woken, TClock::time_point now);
  // Drops relays that nothing has touched for the wait time and that nothing waits on.
  void dropIdle(TClock::time_point now, TWoken& woken);
  // Ends the relay's waits that are satisfied now.
  void settle(TRelay& relay, TWoken& woken);
  [[nodiscard]] bool satisfied(const TRelay& relay, const TWait& wait) const;
  static void wakeAll(TWoken& woken);

  mutable std::mutex mutex_;
  TFileRelayLimits limits_;               // guarded by mutex_
  std::map<std::string, TRelay> relays_;  // guarded by mutex_
  std::map<std::string, TEnded> ended_;   // guarded by mutex_
  std::map<std::uint64_t, TWait> waits_;  // guarded by mutex_
  std::uint64_t nextWait_ = 1;            // guarded by mutex_
  std::size_t held_ = 0;                  // guarded by mutex_: chunk bytes of all relays
  std::size_t reserved_ = 0;              // guarded by mutex_: the windows of all relays
  bool released_ = false;                 // guarded by mutex_
};

}  // namespace tilara
