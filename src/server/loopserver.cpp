// The event loops and each connection's flow on them. A connection goes through its steps
// (handshake, head, body, dispatch, reply, close) in order, with its debug lines and time
// bounds, and wherever it would wait it returns to its loop instead: a wait
// for the socket is an interest in the loop and a timer for ReceiveTimeout and the deadline; a
// wait for another user (a synchronous transmit, a waiting poll) is a waiter and a timer; work
// that blocks (a password check, the session file) goes to the pool and comes back as a task. A
// request that its route holds before its body (a relayed chunk past its window) is held with its
// body unread: the socket is watched only for the client's close meanwhile.
#include "server/loopserver.h"

#include <openssl/crypto.h>
#include <openssl/err.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "http/requestframing.h"
#include "net/blockingpool.h"
#include "net/eventloop.h"
#include "net/listener.h"
#include "net/socketcalls.h"
#include "net/tlsstream.h"
#include "server/debuglog.h"
#include "server/exchangeframe.h"
#include "server/httpexchange.h"

namespace tilara {

namespace {

using SteadyClock = std::chrono::steady_clock;
using namespace std::chrono_literals;
// A point in time after which a wait may not go on; none: only the wait's own time counts.
using TDeadline = std::optional<SteadyClock::time_point>;

constexpr std::size_t kReadChunk = 16 * 1024;  // one TLS record's worth
constexpr auto kCloseNotifyWait = 1000ms;
constexpr std::size_t kDrainLimit = 256 * 1024;
// Connections one wake-up of the listener accepts before the loop turns to its other work.
constexpr int kAcceptBatch = 32;
// After a failed accept (no descriptors left, say) the loop pauses accepting, so that a lasting
// failure cannot make it spin.
constexpr auto kAcceptFailurePause = 50ms;
// How long a stop waits for the loops to let go of the listening socket, and for idle loops to end.
constexpr auto kStopBound = 5s;
// How often idle relays are looked for, so that their chunks go even when no request comes.
constexpr auto kRelaySweepInterval = 1s;
// A user with a waiting poll stays online: the wait stamps the user's last activity this often,
// well within the ten seconds of the online rule.
constexpr auto kOnlineStampInterval = 5s;

int coreCount() {
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

class TLoopConnection;

}  // namespace

// One loop and what lives on it; touched only on its own thread, but for `loop->post`.
struct TLoopSlot {
  std::unique_ptr<TEventLoop> loop;
  std::unordered_map<TLoopConnection*, std::shared_ptr<TLoopConnection>> connections;
  bool listening = false;
  bool stopping = false;
};

struct TLoopServer::TShared : std::enable_shared_from_this<TLoopServer::TShared> {
  TShared(TListener socket, std::shared_ptr<const TWebServerConfig> configuration, TChatApp& chat,
          std::shared_ptr<TConnectionLimits> connectionLimits,
          std::shared_ptr<TConnectionCount> connectionCount)
      : listener(std::move(socket)),
        config(std::move(configuration)),
        app(chat),
        limits(std::move(connectionLimits)),
        count(std::move(connectionCount)),
        tlsContexts(std::make_shared<TTLSContextSource>(config->TLSContextPerConnection)),
        staticFiles(std::make_shared<TStaticFileCache>()) {}

  // Starts a thread for every loop; when one cannot be made, ends those started and throws.
  void startLoops();
  // Has every loop wait on the listener: 0, or the reason why one could not.
  int listen();
  // Stops accepting and closes the listener once no loop waits on it; loops that serve nothing
  // end, the others after their last connection.
  void stop();
  void onListenerReady(TLoopSlot& slot);
  // On the first loop, every kRelaySweepInterval.
  void sweepRelays();
  // Stops every loop from accepting while the total is held; started again by a release.
  void disarm();
  void rearm();

  TListener listener;
  const std::shared_ptr<const TWebServerConfig> config;
  TChatApp& app;
  const std::shared_ptr<TConnectionLimits> limits;
  const std::shared_ptr<TConnectionCount> count;  // may be null
  const std::shared_ptr<TTLSContextSource> tlsContexts;
  const std::shared_ptr<TStaticFileCache> staticFiles;
  std::unique_ptr<TBlockingPool> pool;
  std::vector<std::unique_ptr<TLoopSlot>> loops;

  std::mutex mutex;
  std::condition_variable changed;
  bool armed = true;           // guarded by mutex
  bool stopping = false;       // guarded by mutex
  std::size_t listening = 0;   // guarded by mutex: loops that wait on the listener
  std::size_t running = 0;     // guarded by mutex: loop threads that have not ended
  std::size_t busyAtStop = 0;  // guarded by mutex: loops that still served at the stop
};

namespace {

class TLoopConnection : public std::enable_shared_from_this<TLoopConnection> {
 public:
  TLoopConnection(TLoopServer::TShared& server, TLoopSlot& slot, TAcceptedSocket sock,
                  std::optional<TConnectionLimits::TSlot> limitSlot,
                  std::optional<TConnectionCount::TTicket> ticket)
      : ticket_(std::move(ticket)),
        server_(server),
        weakServer_(server.weak_from_this()),
        slot_(slot),
        sock_(std::move(sock)),
        fd_(sock_.socket()),
        limitSlot_(std::move(limitSlot)),
        started_(SteadyClock::now()),
        framing_(static_cast<std::size_t>(std::max(server.config->MaxRequestHeaderSize, 0)),
                 server.config->MaxRequestBodySize,
                 // The server's configuration outlives its connections; a pointer fits in the
                 // function itself, where a shared pointer would take an allocation of its own.
                 [config = server.config.get()](std::string_view method, std::string_view uri) {
                   return requestBodyBound(*config, method, uri);
                 }) {}

  void start();

 private:
  // A TLS context built on the pool, with what went wrong there.
  struct TBuiltContext {
    SSLCtxPtr ctx;
    std::string exception;
    std::int64_t errorCode = 0;
    std::string errorText;
  };
  enum class TPhase {
    Preparing,
    Handshake,
    Reading,
    Dispatching,
    Held,
    Parked,
    Writing,
    Closing,
    Draining,
    Done
  };

  const TWebServerConfig& config() const { return *server_.config; }
  THttpExchange& exchange() {
    if (!exchange_) {
      exchange_ = std::make_unique<THttpExchange>(server_.config, server_.app, server_.staticFiles);
    }
    return *exchange_;
  }
  void setDeadline(SteadyClock::time_point from, int ms) {
    deadline_ = ms > 0 ? TDeadline(from + std::chrono::milliseconds(ms)) : std::nullopt;
  }
  // Waits for the socket to be ready for `interest` (0: not at all), with a timer for the wait.
  void waitFor(unsigned interest);
  void setInterest(unsigned interest);
  void cancelTimer(TEventLoop::TTimerId& id) {
    if (id != 0) slot_.loop->cancelTimer(id);
    id = 0;
  }
  void onReady();
  void onWaitTimeout();

  void contextBuilt(const TBuiltContext& built);
  void startTls(SSL_CTX* ctx);
  void collectErrors();
  // Keeps the first OpenSSL error of the connection for its debug line.
  void noteError(std::int64_t code, const std::string& text);
  void stepHandshake();
  void handshakeFailed(bool accepted);
  void stepRead();
  // Holds the request, its head read and its body not, until the hold ends.
  void hold(THttpExchange::THold held);
  void onHoldEnd(std::uint64_t generation, bool goOn);
  void onHoldTimeout();
  void onHoldHangUp();
  // The body is read after a hold: kept when the hold let it in, dropped when it did not.
  void readAfterHold(bool keep);
  void dispatch();
  void runBlocking();
  void park(int code);
  // Parks a relayed chunk's upload or download until the relay store ends its wait.
  void parkRelay();
  void onRelayWake(std::uint64_t generation, const TFileRelays::TResult& result);
  // Takes the parked request's wait back; false when it is over already (its wake is on its way).
  bool takeBackWait();
  void addWaiter();
  void onWake(std::uint64_t generation, TWaiters::TReason reason);
  void onParkTimeout();
  void onStamp();
  void watchParked();
  void endPark();
  void reply(int code);
  // The journal could not keep what the reply reports: the reply says so where its route has a
  // word for it (JournalFailureBody).
  void journalFailed();
  void sendBadRequest();
  void stepWrite();
  void writeDone();
  void beginClose(int drainMs);
  void stepClose();
  void drain();
  void finish();

  // Declared first, so it is given back last, when nothing of the connection is left.
  std::optional<TConnectionCount::TTicket> ticket_;
  TLoopServer::TShared& server_;
  std::weak_ptr<TLoopServer::TShared> weakServer_;
  TLoopSlot& slot_;
  TAcceptedSocket sock_;
  const int fd_;
  std::optional<TConnectionLimits::TSlot> limitSlot_;
  const SteadyClock::time_point started_;
  // Made once a request is there to decide: a connection that waits for its request's head
  // keeps no request state.
  std::unique_ptr<THttpExchange> exchange_;
  TRequestFraming framing_;
  TTlsStream tls_;

  TPhase phase_ = TPhase::Preparing;
  unsigned interest_ = 0;
  TDeadline deadline_;
  TDeadline handshakeEnd_;
  TEventLoop::TTimerId waitTimer_ = 0;
  std::int64_t firstError_ = 0;
  std::string firstErrorText_;

  // The small members side by side, where each among the larger ones would take a padded word of
  // its own: ten thousand idle connections hold ten thousand of these objects.
  bool watching_ = false;
  bool requestRead_ = false;
  bool bodyDeadlineSet_ = false;
  bool badRequest_ = false;   // writing the 400 reply
  bool joined_ = false;       // a small body left with the reply's head
  bool holdAsked_ = false;    // the exchange was asked whether to hold the request before its body
  bool heldRefused_ = false;  // a held request refused: answered once its body is read
  bool clientGone_ = false;   // the client left while the request was parked
  int stage_ = 0;             // writing: 0 the head, then the body
  int drainMs_ = 0;           // closing: how long to drain the client's input
  int parkedCode_ = 0;        // parked: the reply's code once the wait ends

  // Writing: the reply's head (with a small body joined) and then the body, or the 400 reply.
  std::size_t consumed_ = 0;
  std::string head_;

  // Closing and draining.
  SteadyClock::time_point drainEnd_{};
  std::size_t drained_ = 0;

  // Held before the body (the hold's timer is parkTimer_, its generation parkGeneration_).
  std::unique_ptr<THttpExchange::THold> hold_;  // only while a request is held
  std::uint64_t holdId_ = 0;

  // Parked: a synchronous transmit, a waiting poll or a relayed chunk.
  std::uint64_t relayWaitId_ = 0;
  TWaiters* waiters_ = nullptr;
  std::uint64_t waiterId_ = 0;
  std::uint64_t parkGeneration_ = 0;
  SteadyClock::time_point parkEnd_{};
  TEventLoop::TTimerId parkTimer_ = 0;
  TEventLoop::TTimerId stampTimer_ = 0;
};

void TLoopConnection::start() {
  writeDebugLog("Thread execute started");
  setDeadline(started_, config().RequestHeadTimeout);
  // Errors left on this thread by others are not this handshake's.
  ERR_clear_error();
  const TTLSSettings settings = connectionTLSSettings(config());
  if (const SSLCtxPtr ctx = server_.tlsContexts->kept(settings)) return startTls(ctx.get());
  // A context to build (the files changed, or one for every connection): reading the files and
  // the key may take a while, so it is built on the pool.
  server_.pool->submit([self = shared_from_this(), settings] {
    auto built = std::make_shared<TBuiltContext>();
    ERR_clear_error();
    try {
      built->ctx = self->server_.tlsContexts->get(settings);
    } catch (const std::exception& e) {
      built->exception = e.what();
    }
    takeTLSErrorQueue(built->errorCode, built->errorText);
    self->slot_.loop->post([self, built] { self->contextBuilt(*built); });
  });
}

void TLoopConnection::contextBuilt(const TBuiltContext& built) {
  if (!built.exception.empty()) {
    writeDebugLog("SSL exception: " + built.exception);
    return beginClose(kCloseDrainMs);
  }
  noteError(built.errorCode, built.errorText);
  startTls(built.ctx.get());
}

void TLoopConnection::startTls(SSL_CTX* ctx) {
  phase_ = TPhase::Handshake;
  collectErrors();
  if (fd_ < 0 || !tls_.start(fd_, ctx)) return handshakeFailed(false);
  if (config().ReceiveTimeout >= 0) {
    handshakeEnd_ = started_ + std::chrono::milliseconds(config().ReceiveTimeout);
  }
  stepHandshake();
}

void TLoopConnection::setInterest(unsigned interest) {
  if (fd_ < 0) return;
  if (interest == 0) {
    if (watching_) slot_.loop->unwatch(fd_);
    watching_ = false;
    interest_ = 0;
    return;
  }
  if (!watching_) {
    watching_ = slot_.loop->watch(fd_, interest, [this](unsigned) {
      const auto keep = shared_from_this();
      onReady();
    });
  } else if (interest != interest_) {
    slot_.loop->modify(fd_, interest);
  }
  interest_ = interest;
}

void TLoopConnection::waitFor(unsigned interest) {
  setInterest(interest);
  cancelTimer(waitTimer_);
  const auto now = SteadyClock::now();
  TDeadline until;
  switch (phase_) {
    case TPhase::Handshake:
      until = handshakeEnd_;
      if (deadline_ && (!until || *deadline_ < *until)) until = deadline_;
      break;
    case TPhase::Reading:
    case TPhase::Writing:
      if (config().ReceiveTimeout >= 0) {
        until = now + std::chrono::milliseconds(config().ReceiveTimeout);
      }
      if (deadline_ && (!until || *deadline_ < *until)) until = deadline_;
      break;
    case TPhase::Closing:
      until = now + kCloseNotifyWait;
      break;
    case TPhase::Draining:
      until = drainEnd_;
      break;
    default:
      break;
  }
  if (until) {
    waitTimer_ = slot_.loop->addTimer(*until, [this] {
      const auto keep = shared_from_this();
      waitTimer_ = 0;
      onWaitTimeout();
    });
  }
}

void TLoopConnection::onReady() {
  cancelTimer(waitTimer_);
  switch (phase_) {
    case TPhase::Handshake:
      return stepHandshake();
    case TPhase::Reading:
      return stepRead();
    case TPhase::Writing:
      return stepWrite();
    case TPhase::Closing:
      return stepClose();
    case TPhase::Draining:
      return drain();
    case TPhase::Parked:
      return watchParked();
    case TPhase::Held:
      return onHoldHangUp();
    default:
      setInterest(0);
      return;
  }
}

void TLoopConnection::watchParked() {
  // Bytes after the request are dropped; the close notification or the end of the stream means
  // the client has gone (a reloaded page): a waiting poll then takes no messages from the user's
  // other pages, and a waiting transmit gives up its wait.
  char chunk[kReadChunk];
  for (;;) {
    std::size_t got = 0;
    const TTlsStream::TStatus status = tls_.read(chunk, sizeof chunk, got);
    if (status == TTlsStream::TStatus::Ok) continue;
    if (status == TTlsStream::TStatus::WantRead) return;
    if (status == TTlsStream::TStatus::WantWrite) return setInterest(0);
    break;
  }
  setInterest(0);
  if (!takeBackWait()) return;  // a wake is on its way
  clientGone_ = true;
  if (exchange().Pending.kind == THttpExchange::TPending::TKind::Relay) {
    parkedCode_ = exchange().relayReply({TFileRelays::TCode::Ended, {}});
  }
  endPark();
}

void TLoopConnection::onWaitTimeout() {
  switch (phase_) {
    case TPhase::Handshake:
      return handshakeFailed(false);
    case TPhase::Reading:
      if (deadline_ && SteadyClock::now() >= *deadline_) {
        writeDebugLog(std::string("Connection closed: ") +
                      (framing_.readingBody() ? "request body" : "request head") +
                      " not complete by its deadline");
      }
      return beginClose(kCloseDrainMs);
    case TPhase::Writing:
      return writeDone();
    case TPhase::Closing:
      shutdownSending(fd_);
      phase_ = TPhase::Draining;
      drainEnd_ = SteadyClock::now() + std::chrono::milliseconds(drainMs_);
      return drain();
    case TPhase::Draining:
      return finish();
    default:
      return;
  }
}

void TLoopConnection::collectErrors() {
  std::int64_t code = 0;
  std::string text;
  takeTLSErrorQueue(code, text);
  noteError(code, text);
}

void TLoopConnection::noteError(std::int64_t code, const std::string& text) {
  if (firstError_ == 0 && code != 0) {
    firstError_ = code;
    firstErrorText_ = text;
  }
}

void TLoopConnection::stepHandshake() {
  const TTlsStream::TStatus status = tls_.handshake();
  collectErrors();
  switch (status) {
    case TTlsStream::TStatus::Ok:
      if (firstError_ != 0) return handshakeFailed(true);
      phase_ = TPhase::Reading;
      return stepRead();
    case TTlsStream::TStatus::WantRead:
      return waitFor(TEventLoop::kRead);
    case TTlsStream::TStatus::WantWrite:
      return waitFor(TEventLoop::kWrite);
    default:
      return handshakeFailed(false);
  }
}

void TLoopConnection::handshakeFailed(bool accepted) {
  // A failed handshake's last words (an alert) still go out if the socket takes them now.
  if (!accepted) tls_.sendAlert();
  collectErrors();
  writeDebugLog(sslErrorLine(accepted, firstError_, firstErrorText_));
  beginClose(kCloseDrainMs);
}

void TLoopConnection::stepRead() {
  char chunk[kReadChunk];
  TRequestFraming::TStep step = framing_.step();
  while (step == TRequestFraming::TStep::NeedMore) {
    std::size_t got = 0;
    const TTlsStream::TStatus status = tls_.read(chunk, sizeof chunk, got);
    if (status == TTlsStream::TStatus::WantRead) return waitFor(TEventLoop::kRead);
    if (status == TTlsStream::TStatus::WantWrite) return waitFor(TEventLoop::kWrite);
    if (status != TTlsStream::TStatus::Ok) return beginClose(kCloseDrainMs);
    step = framing_.feed(std::string_view(chunk, got));
    if (framing_.readingBody() && !holdAsked_) {
      holdAsked_ = true;
      if (std::optional<THttpExchange::THold> held =
              exchange().holdBeforeBody(framing_.method(), framing_.uri(), framing_.headerLines(),
                                        framing_.body().size() + framing_.bodyLeft())) {
        return hold(std::move(*held));
      }
    }
    if (framing_.readingBody() && !bodyDeadlineSet_) {
      bodyDeadlineSet_ = true;
      setDeadline(started_, config().RequestTimeout);
    }
  }
  if (step == TRequestFraming::TStep::BadRequest) return sendBadRequest();
  if (step == TRequestFraming::TStep::Drop) return beginClose(kCloseDrainMs);
  if (heldRefused_) {
    requestRead_ = true;
    return reply(exchange().heldRefusal());
  }
  dispatch();
}

void TLoopConnection::hold(THttpExchange::THold held) {
  phase_ = TPhase::Held;
  cancelTimer(waitTimer_);
  // Neither the head's deadline nor the body's runs while the request is held: the body's starts
  // once the hold lets it in. The client's close is all that is watched for.
  setInterest(TEventLoop::kHangUp);
  hold_ = std::make_unique<THttpExchange::THold>(std::move(held));
  const std::uint64_t generation = ++parkGeneration_;
  parkTimer_ = slot_.loop->addTimer(SteadyClock::now() + hold_->bound, [this] {
    const auto keep = shared_from_this();
    parkTimer_ = 0;
    onHoldTimeout();
  });
  holdId_ =
      hold_->begin([weakServer = weakServer_, weakSelf = weak_from_this(), generation](bool goOn) {
        const auto server = weakServer.lock();
        const auto self = weakSelf.lock();
        if (!server || !self) return;
        self->slot_.loop->post([self, generation, goOn] { self->onHoldEnd(generation, goOn); });
      });
}

void TLoopConnection::onHoldEnd(std::uint64_t generation, bool goOn) {
  if (phase_ != TPhase::Held || generation != parkGeneration_) return;
  holdId_ = 0;
  readAfterHold(goOn);
}

void TLoopConnection::onHoldTimeout() {
  if (phase_ != TPhase::Held) return;
  if (holdId_ == 0 || !hold_->expire(holdId_)) return;  // its end is on its way
  holdId_ = 0;
  readAfterHold(false);
}

void TLoopConnection::onHoldHangUp() {
  // Nothing more to wait for from this socket: its end is either the client's or the hold's.
  setInterest(0);
  if (holdId_ == 0 || !hold_->cancel(holdId_)) return;  // the hold's end is on its way
  holdId_ = 0;
  cancelTimer(parkTimer_);
  ++parkGeneration_;
  writeDebugLog("Connection closed: the client left while its request was held");
  beginClose(0);
}

void TLoopConnection::readAfterHold(bool keep) {
  cancelTimer(parkTimer_);
  ++parkGeneration_;
  hold_.reset();
  if (!keep) {
    // Refused: the body is read and dropped, so that the reply is not cut off by unread input.
    heldRefused_ = true;
    framing_.dropBody();
  }
  phase_ = TPhase::Reading;
  bodyDeadlineSet_ = true;
  setDeadline(SteadyClock::now(), config().RequestTimeout);
  // Bytes the TLS layer has already taken in raise no readiness: read at once.
  stepRead();
}

void TLoopConnection::dispatch() {
  requestRead_ = true;
  phase_ = TPhase::Dispatching;
  cancelTimer(waitTimer_);
  // The socket stays watched for reading: a client that has sent its request sends nothing more
  // before the reply, and the reply usually leaves at once, so the watch is left to the close to
  // end. Should the client send or hang up meanwhile, onReady stops the watch then.
  exchange().Headers = std::move(framing_.headerLines());
  (void)exchange().RequestHeaders.loadFromLines(exchange().Headers);
  exchange().ClientAddress = sock_.peerAddress();
  exchange().InputData = std::move(framing_.body());
  exchange().OutputData.clear();
  exchange().Parkable = true;
  int code = 0;
  try {
    code = exchange().processHTTPRequest(framing_.method(), framing_.uri());
  } catch (...) {
    // The request is abandoned: no reply; the connection closes.
    return beginClose(0);
  }
  switch (exchange().Pending.kind) {
    case THttpExchange::TPending::TKind::None:
      return reply(code);
    case THttpExchange::TPending::TKind::Blocking:
      return runBlocking();
    case THttpExchange::TPending::TKind::Relay:
      return parkRelay();
    default:
      return park(code);
  }
}

void TLoopConnection::runBlocking() {
  auto submit = [this] {
    server_.pool->submit([self = shared_from_this()] {
      int code = 0;
      bool done = true;
      try {
        code = self->exchange_->Pending.finish();
      } catch (...) {
        done = false;
      }
      self->slot_.loop->post([self, code, done] {
        if (done) {
          self->reply(code);
        } else {
          self->beginClose(0);
        }
      });
    });
  };
  if (exchange().Pending.notBefore <= SteadyClock::now()) return submit();
  // The brake on guessing passwords: a timer, not a sleeping thread.
  parkTimer_ = slot_.loop->addTimer(exchange().Pending.notBefore, [this, submit] {
    const auto keep = shared_from_this();
    parkTimer_ = 0;
    submit();
  });
}

void TLoopConnection::park(int code) {
  phase_ = TPhase::Parked;
  parkedCode_ = code;
  const auto& pending = exchange().Pending;
  if (pending.kind == THttpExchange::TPending::TKind::Delivery) {
    waiters_ = &server_.app.deliveryWaiters();
    parkEnd_ = SteadyClock::now() + server_.app.deliveryWaitBound();
  } else {
    waiters_ = &server_.app.pollWaiters();
    parkEnd_ = SteadyClock::now() + std::chrono::seconds(pending.seconds);
    stampTimer_ = slot_.loop->addTimer(SteadyClock::now() + kOnlineStampInterval, [this] {
      const auto keep = shared_from_this();
      stampTimer_ = 0;
      onStamp();
    });
  }
  parkTimer_ = slot_.loop->addTimer(parkEnd_, [this] {
    const auto keep = shared_from_this();
    parkTimer_ = 0;
    onParkTimeout();
  });
  // Told when the client goes.
  setInterest(TEventLoop::kRead);
  addWaiter();
}

void TLoopConnection::parkRelay() {
  phase_ = TPhase::Parked;
  TFileRelays& relays = server_.app.fileRelays();
  parkEnd_ = SteadyClock::now() + relays.limits().wait;
  const std::uint64_t generation = ++parkGeneration_;
  parkTimer_ = slot_.loop->addTimer(parkEnd_, [this] {
    const auto keep = shared_from_this();
    parkTimer_ = 0;
    onParkTimeout();
  });
  // Told when the client goes.
  setInterest(TEventLoop::kRead);
  relayWaitId_ =
      exchange().Pending.relayWait([weakServer = weakServer_, weakSelf = weak_from_this(),
                                    generation](TFileRelays::TResult result) {
        const auto server = weakServer.lock();
        const auto self = weakSelf.lock();
        if (!server || !self) return;
        self->slot_.loop->post([self, generation, result = std::move(result)] {
          self->onRelayWake(generation, result);
        });
      });
}

void TLoopConnection::onRelayWake(std::uint64_t generation, const TFileRelays::TResult& result) {
  if (phase_ != TPhase::Parked || generation != parkGeneration_) return;
  relayWaitId_ = 0;
  parkedCode_ = exchange().relayReply(result);
  endPark();
}

bool TLoopConnection::takeBackWait() {
  if (exchange().Pending.kind == THttpExchange::TPending::TKind::Relay) {
    if (relayWaitId_ == 0 || !server_.app.fileRelays().cancel(relayWaitId_)) return false;
    relayWaitId_ = 0;
    return true;
  }
  if (waiterId_ != 0 && !waiters_->remove(waiterId_)) return false;
  waiterId_ = 0;
  return true;
}

void TLoopConnection::addWaiter() {
  const auto& pending = exchange().Pending;
  const bool delivery = pending.kind == THttpExchange::TPending::TKind::Delivery;
  const std::uint64_t generation = ++parkGeneration_;
  auto wake = [weakServer = weakServer_, weakSelf = weak_from_this(),
               generation](TWaiters::TReason reason) {
    const auto server = weakServer.lock();
    const auto self = weakSelf.lock();
    if (!server || !self) return;
    self->slot_.loop->post([self, generation, reason] { self->onWake(generation, reason); });
  };
  waiterId_ = delivery ? waiters_->add(pending.messageID, std::string(), std::move(wake))
                       : waiters_->add(pending.uid, pending.session, std::move(wake));
  if (waiterId_ == 0) return;  // released: the wake is on its way
  // What happened before the waiter was there woke nobody: looked at once more.
  if (delivery) {
    if (server_.app.deliveryDone(pending.messageID, pending.index) && waiters_->remove(waiterId_)) {
      waiterId_ = 0;
      endPark();
    }
    return;
  }
  std::string body = server_.app.getNewMessagesBody(
      pending.uid, {pending.session, pending.marks, &exchange().JournalTicket});
  if (body != TChatApp::noNewMessagesBody(pending.marks)) {
    // Taken: whatever else happens to the waiter, this reply carries the messages.
    exchange().OutputData = std::move(body);
    if (waiters_->remove(waiterId_)) {
      waiterId_ = 0;
      endPark();
    }
  }
}

void TLoopConnection::onWake(std::uint64_t generation, TWaiters::TReason reason) {
  if (phase_ != TPhase::Parked || generation != parkGeneration_) return;
  waiterId_ = 0;
  const auto& pending = exchange().Pending;
  if (reason != TWaiters::TReason::Message) return endPark();
  if (pending.kind == THttpExchange::TPending::TKind::Delivery) {
    if (server_.app.deliveryDone(pending.messageID, pending.index)) return endPark();
  } else {
    if (exchange().OutputData != TChatApp::noNewMessagesBody(pending.marks) || clientGone_)
      return endPark();
    std::string body = server_.app.getNewMessagesBody(
        pending.uid, {pending.session, pending.marks, &exchange().JournalTicket});
    if (body != TChatApp::noNewMessagesBody(pending.marks)) {
      exchange().OutputData = std::move(body);
      return endPark();
    }
  }
  // Not for this one after all (another session took the messages): waits on while time is left.
  if (SteadyClock::now() >= parkEnd_) return endPark();
  addWaiter();
}

void TLoopConnection::onParkTimeout() {
  if (phase_ != TPhase::Parked) return;
  if (exchange().Pending.kind == THttpExchange::TPending::TKind::Relay) {
    // Waited too long: the relay is dropped, and this request says so.
    if (relayWaitId_ == 0 || !server_.app.fileRelays().expire(relayWaitId_)) {
      return;  // a wake is on its way
    }
    relayWaitId_ = 0;
    parkedCode_ = exchange().relayReply({TFileRelays::TCode::Ended, {}});
    return endPark();
  }
  if (!takeBackWait()) return;  // a wake is on its way
  endPark();
}

void TLoopConnection::onStamp() {
  if (phase_ != TPhase::Parked) return;
  // Keeps the user online while the poll waits; a session closed meanwhile ends the wait.
  if (server_.app.getUserIndexBySession(exchange().Pending.session) == -1) {
    if (waiterId_ != 0 && !waiters_->remove(waiterId_)) return;
    waiterId_ = 0;
    return endPark();
  }
  stampTimer_ = slot_.loop->addTimer(SteadyClock::now() + kOnlineStampInterval, [this] {
    const auto keep = shared_from_this();
    stampTimer_ = 0;
    onStamp();
  });
}

void TLoopConnection::endPark() {
  cancelTimer(parkTimer_);
  cancelTimer(stampTimer_);
  setInterest(0);
  ++parkGeneration_;  // a wake still on its way finds nothing to do
  reply(parkedCode_);
}

void TLoopConnection::reply(int code) {
  // What the reply reports of the message store is on disk before it goes: the journal's thread
  // says when its group commit has flushed it, and the loop goes on with the reply then.
  if (const std::uint64_t ticket = std::exchange(exchange().JournalTicket, 0); ticket != 0) {
    phase_ = TPhase::Dispatching;
    setInterest(0);
    const TJournalWait wait =
        server_.app.whenJournalDurable(ticket, [self = shared_from_this(), code](bool ok) {
          self->slot_.loop->post([self, code, ok] {
            if (!ok) self->journalFailed();
            self->reply(code);
          });
        });
    if (wait == TJournalWait::waiting) return;
    if (wait == TJournalWait::failed) journalFailed();
  }
  if (debugLogEnabled()) writeDebugLog("Result code " + std::to_string(code));
  // The status line, the header lines and a small body leave in one write (with the TLS session
  // ticket before them and the close notification after them).
  const std::size_t bodySize =
      exchange().OutputShared ? exchange().OutputShared->size() : exchange().OutputData.size();
  head_ = replyHead(code, exchange().Headers, bodySize, server_.app.clock());
  joined_ = !exchange().OutputShared && bodySize <= kJoinedReplyLimit;
  if (joined_) {
    head_.append(exchange().OutputData);
    std::string().swap(exchange().OutputData);
  }
  // A client that does not read its reply holds it no longer than RequestTimeout.
  setDeadline(SteadyClock::now(), config().RequestTimeout);
  phase_ = TPhase::Writing;
  stage_ = 0;
  consumed_ = 0;
  stepWrite();
}

void TLoopConnection::journalFailed() {
  if (exchange().JournalFailureBody.empty()) return;
  exchange().OutputData = std::move(exchange().JournalFailureBody);
  exchange().JournalFailureBody.clear();
}

void TLoopConnection::sendBadRequest() {
  setDeadline(SteadyClock::now(), config().RequestTimeout);
  badRequest_ = true;
  phase_ = TPhase::Writing;
  stage_ = 0;
  consumed_ = 0;
  stepWrite();
}

void TLoopConnection::stepWrite() {
  for (;;) {
    std::string_view data = badRequest_               ? kBadRequestReply
                            : stage_ == 0             ? std::string_view(head_)
                            : exchange().OutputShared ? std::string_view(*exchange().OutputShared)
                                                      : std::string_view(exchange().OutputData);
    const bool last = !badRequest_ && (stage_ == 1 || joined_);
    const TTlsStream::TStatus status = tls_.write(data, consumed_, last);
    if (status == TTlsStream::TStatus::WantWrite) return waitFor(TEventLoop::kWrite);
    if (status == TTlsStream::TStatus::Ok && !badRequest_ && !joined_ && stage_ == 0) {
      stage_ = 1;
      consumed_ = 0;
      continue;
    }
    return writeDone();
  }
}

void TLoopConnection::writeDone() {
  if (!badRequest_) writeDebugLog("Thread execute ended");
  // A client that has sent its whole request sends nothing more before it has read the reply:
  // the close waits for it only when the request was cut short.
  beginClose(requestRead_ ? 0 : kCloseDrainMs);
}

void TLoopConnection::beginClose(int drainMs) {
  cancelTimer(waitTimer_);
  std::string().swap(head_);
  if (exchange_) {
    std::string().swap(exchange_->OutputData);
    exchange_->OutputShared.reset();
  }
  drainMs_ = drainMs;
  if (fd_ < 0) return finish();
  phase_ = TPhase::Closing;
  stepClose();
}

void TLoopConnection::stepClose() {
  // The close notification when a session is up; not bounded by the request's deadline.
  if (tls_.close() == TTlsStream::TStatus::WantWrite) return waitFor(TEventLoop::kWrite);
  shutdownSending(fd_);
  phase_ = TPhase::Draining;
  drainEnd_ = SteadyClock::now() + std::chrono::milliseconds(drainMs_);
  drain();
}

void TLoopConnection::drain() {
  // What has arrived is read first; then, with a drain time, what still comes: unread input
  // would turn the close into a reset that could cut off the reply.
  char scratch[kReadChunk];
  while (drained_ < kDrainLimit) {
    const long n = receiveSome(fd_, scratch, sizeof scratch);
    if (n > 0) {
      drained_ += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) break;
    if (SteadyClock::now() >= drainEnd_) break;
    return waitFor(TEventLoop::kRead);
  }
  finish();
}

void TLoopConnection::finish() {
  if (phase_ == TPhase::Done) return;
  phase_ = TPhase::Done;
  cancelTimer(waitTimer_);
  cancelTimer(parkTimer_);
  cancelTimer(stampTimer_);
  if (waiterId_ != 0) (void)waiters_->remove(waiterId_);
  waiterId_ = 0;
  if (relayWaitId_ != 0) (void)server_.app.fileRelays().cancel(relayWaitId_);
  relayWaitId_ = 0;
  if (holdId_ != 0) (void)hold_->cancel(holdId_);
  holdId_ = 0;
  if (watching_) slot_.loop->unwatchClosing(fd_);
  watching_ = false;
  interest_ = 0;
  // The system completes the close alone: no linger holds the loop. The sending side is shut down
  // and the input read by now, unless the drain stopped at its bound with more still there.
  if (drained_ < kDrainLimit) {
    sock_.closeDrained();
  } else {
    sock_.closeWithoutLinger();
  }
  limitSlot_.reset();
  const auto keep = shared_from_this();
  slot_.connections.erase(this);
  if (slot_.stopping && slot_.connections.empty()) slot_.loop->stop();
}

}  // namespace

// --- the listener ---

void TLoopServer::TShared::onListenerReady(TLoopSlot& slot) {
  for (int i = 0; i < kAcceptBatch; ++i) {
    if (!limits->waitForRoom(0ms)) return disarm();
    // Counted before it exists: a stop that follows waits for this connection's end.
    std::optional<TConnectionCount::TTicket> ticket;
    if (count) ticket.emplace(count);
    int error = 0;
    TAcceptedSocket connection = listener.accept(error);
    std::optional<TConnectionLimits::TSlot> limitSlot;
    if (!connection.valid()) {
      if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR || error == ECONNABORTED ||
          error == EINVAL) {
        return;
      }
      // A failed accept still gets its flow, whose handshake then fails and says so in the log;
      // accepting pauses on this loop for a moment.
      slot.loop->modify(listener.socket(), 0);
      slot.loop->addTimer(SteadyClock::now() + kAcceptFailurePause, [this, &slot] {
        std::lock_guard lock(mutex);
        if (slot.listening && armed) slot.loop->modify(listener.socket(), TEventLoop::kRead);
      });
    } else {
      const std::string address = connection.peerAddress();
      limitSlot = limits->admit(address);
      if (!limitSlot) {
        writeDebugLog("Connection refused: " + address + " already holds " +
                      std::to_string(limits->perAddress()) + " connections");
        // Closed at once: the system completes the close without the loop.
        connection.closeWithoutLinger();
        continue;
      }
    }
    const bool failed = !connection.valid();
    auto served = std::make_shared<TLoopConnection>(*this, slot, std::move(connection),
                                                    std::move(limitSlot), std::move(ticket));
    slot.connections.emplace(served.get(), served);
    served->start();
    if (failed) return;
  }
}

void TLoopServer::TShared::disarm() {
  std::lock_guard lock(mutex);
  if (!armed || stopping) return;
  if (limits->waitForRoom(0ms)) return;  // a connection ended meanwhile
  armed = false;
  for (const auto& slot : loops) {
    TLoopSlot* loopSlot = slot.get();
    loopSlot->loop->post([this, loopSlot] {
      std::lock_guard held(mutex);
      if (loopSlot->listening && !armed) loopSlot->loop->modify(listener.socket(), 0);
    });
  }
}

void TLoopServer::TShared::rearm() {
  std::lock_guard lock(mutex);
  if (armed || stopping || !limits->waitForRoom(0ms)) return;
  armed = true;
  for (const auto& slot : loops) {
    TLoopSlot* loopSlot = slot.get();
    loopSlot->loop->post([this, loopSlot] {
      std::lock_guard held(mutex);
      if (loopSlot->listening && armed)
        loopSlot->loop->modify(listener.socket(), TEventLoop::kRead);
    });
  }
}

void TLoopServer::TShared::sweepRelays() {
  app.fileRelays().sweep(SteadyClock::now());
  loops.front()->loop->addTimer(SteadyClock::now() + kRelaySweepInterval,
                                [this] { sweepRelays(); });
}

// --- TLoopServer ---

void TLoopServer::TShared::startLoops() {
  for (std::size_t i = 0; i < loops.size(); ++i) {
    {
      std::lock_guard lock(mutex);
      ++running;
    }
    try {
      std::thread([shared = shared_from_this(), i] {
        ignoreBrokenPipe();
        shared->loops[i]->loop->run();
        OPENSSL_thread_stop();
        std::lock_guard lock(shared->mutex);
        --shared->running;
        shared->changed.notify_all();
      }).detach();
    } catch (...) {
      // Nothing waits on the listener yet, so the loops that run serve nothing: they end now.
      std::unique_lock lock(mutex);
      --running;
      for (std::size_t started = 0; started < i; ++started) loops[started]->loop->stop();
      changed.wait_for(lock, kStopBound, [&] { return running == 0; });
      throw;
    }
  }
}

int TLoopServer::TShared::listen() {
  const int listenFd = listener.socket();
  std::size_t answered = 0;
  int failure = 0;
  for (const auto& slot : loops) {
    TLoopSlot* loopSlot = slot.get();
    loopSlot->loop->post([this, loopSlot, listenFd, &answered, &failure] {
      const bool watching = loopSlot->loop->watch(
          listenFd, TEventLoop::kRead, [this, loopSlot](unsigned) { onListenerReady(*loopSlot); },
          /*exclusive=*/true);
      const int error = watching ? 0 : errno;
      std::lock_guard lock(mutex);
      loopSlot->listening = watching;
      if (watching) ++listening;
      if (failure == 0) failure = error;
      ++answered;
      changed.notify_all();
    });
  }
  std::unique_lock lock(mutex);
  changed.wait(lock, [&] { return answered == loops.size(); });
  return failure;
}

void TLoopServer::TShared::stop() {
  limits->onRelease(nullptr);
  {
    std::lock_guard lock(mutex);
    stopping = true;
  }
  for (const auto& slot : loops) {
    TLoopSlot* loopSlot = slot.get();
    loopSlot->loop->post([this, loopSlot] {
      loopSlot->stopping = true;
      std::lock_guard lock(mutex);
      if (loopSlot->listening) {
        loopSlot->loop->unwatch(listener.socket());
        loopSlot->listening = false;
        --listening;
      }
      if (!loopSlot->connections.empty()) ++busyAtStop;
      changed.notify_all();
      if (loopSlot->connections.empty()) loopSlot->loop->stop();
    });
  }
  std::unique_lock lock(mutex);
  // The descriptor may be closed only once no loop waits on it: a new descriptor with its number
  // would otherwise be watched.
  if (changed.wait_for(lock, kStopBound, [&] { return listening == 0; })) listener.close();
  // Loops that serve nothing are ending now.
  changed.wait_for(lock, kStopBound, [&] { return running <= busyAtStop; });
}

TLoopServer::TLoopServer(TListener listener, std::shared_ptr<const TWebServerConfig> config,
                         TChatApp& app, std::shared_ptr<TConnectionLimits> limits,
                         std::shared_ptr<TConnectionCount> count, TOptions options)
    : shared_(std::make_shared<TShared>(std::move(listener), std::move(config), app,
                                        std::move(limits), std::move(count))) {
  const int loops = options.loops > 0 ? options.loops : coreCount();
  const int poolThreads = options.poolThreads > 0 ? options.poolThreads : coreCount();
  try {
    shared_->pool = std::make_unique<TBlockingPool>(static_cast<std::size_t>(poolThreads));
    for (int i = 0; i < loops; ++i) {
      auto slot = std::make_unique<TLoopSlot>();
      slot->loop = TEventLoop::create();
      shared_->loops.push_back(std::move(slot));
    }
    // Every loop runs before any waits on the listener: a start that cannot make all of them
    // has accepted nothing when it fails.
    shared_->startLoops();
  } catch (const std::system_error& e) {
    throw std::system_error(e.code(), "cannot start the event loops");
  }
  // A released slot makes room: the listener is armed again if the total had disarmed it.
  shared_->limits->onRelease([weak = std::weak_ptr<TShared>(shared_)] {
    if (const auto shared = weak.lock()) shared->rearm();
  });
  if (const int error = shared_->listen(); error != 0) {
    shared_->stop();
    throw std::system_error(error, std::system_category(), "cannot wait on the listening socket");
  }
  shared_->loops.front()->loop->post([shared = shared_.get()] { shared->sweepRelays(); });
}

TLoopServer::~TLoopServer() {
  shared_->stop();
}

}  // namespace tilara
