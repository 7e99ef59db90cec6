// Slow and hostile clients against the running server: hundreds of connections that stall before,
// in or after the TLS handshake or drip their request head a byte at a time, while a normal user
// keeps logging in and polling. The user is served throughout; every attacker is dropped once it
// has sent nothing for ReceiveTimeout, and not before.
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/chatclient.h"
#include "support/testserver.h"

namespace tilara::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Long enough that a batch of handshakes completes within it on a loaded machine.
constexpr int kReceiveTimeoutMs = 3000;
constexpr auto kDripEvery = 750ms;
constexpr int kDrips = 8;  // 6 s of dripping: twice ReceiveTimeout
constexpr auto kHangBound = 60s;

int connectionCount() {
  const char* text = std::getenv("TILARA_SLOWLORIS_CONNECTIONS");
  const int count = text != nullptr ? std::atoi(text) : 0;
  return count > 0 ? count : 300;
}

enum class Kind {
  Silent,        // connects and sends nothing
  PartialHello,  // the first bytes of a ClientHello, then nothing
  Drip,          // a whole handshake, then the request head a byte at a time, never its end
};

struct Attacker {
  Kind kind = Kind::Silent;
  int fd = -1;
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl{nullptr, &SSL_free};
  bool handshaken = false;
  int dripsSent = 0;
  Clock::time_point lastSent;
  Clock::duration longestSilence{};  // between two of its sends: the client's own slowness
  Clock::time_point nextDrip;
  bool closed = false;
  Clock::time_point closedAt;
  std::size_t bytesReceived = 0;
};

int connectNonBlocking(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 &&
      errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// All attackers in one thread: non-blocking sockets and one poll loop.
class SlowLoris {
 public:
  SlowLoris(int port, int count)
      : port_(port), count_(count), ctx_(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free) {
    SSL_CTX_set_verify(ctx_.get(), SSL_VERIFY_NONE, nullptr);
  }
  ~SlowLoris() {
    for (auto& a : attackers_) {
      a.ssl.reset();
      if (a.fd >= 0) ::close(a.fd);
    }
  }
  SlowLoris(const SlowLoris&) = delete;
  SlowLoris& operator=(const SlowLoris&) = delete;

  // Opens the connections and drives them until the server has closed them all or `bound` has
  // passed. The dripping third comes first, a few handshakes at a time: a hundred handshakes at
  // once on a busy machine could take longer than ReceiveTimeout, and the server rightly drops
  // those. The silent rest follows once every dripping connection is through its handshake.
  void run(Clock::duration bound) {
    const auto deadline = Clock::now() + bound;
    const int drips = count_ / 3;
    int opened = 0;
    while (Clock::now() < deadline) {
      if (handshaking() == 0 && opened < count_) {
        const int upTo = opened < drips ? std::min(opened + kHandshakeBatch, drips) : count_;
        for (; opened < upTo; ++opened) {
          add(opened < drips ? Kind::Drip : opened % 2 == 0 ? Kind::Silent : Kind::PartialHello);
        }
      }
      if (opened == count_ && open() == 0) return;
      std::vector<pollfd> fds;
      std::vector<Attacker*> owners;
      for (auto& a : attackers_) {
        if (a.closed) continue;
        fds.push_back({a.fd, POLLIN, 0});
        owners.push_back(&a);
      }
      if (::poll(fds.data(), fds.size(), 20) < 0 && errno != EINTR) return;
      const auto now = Clock::now();
      for (std::size_t i = 0; i < fds.size(); ++i) {
        Attacker& a = *owners[i];
        if (a.kind == Kind::Drip && !a.handshaken) {
          shake(a);
        } else if (fds[i].revents != 0) {
          readOrClose(a, now);
        }
        if (!a.closed && a.handshaken && a.dripsSent < kDrips && now >= a.nextDrip) drip(a, now);
      }
    }
  }

  [[nodiscard]] int open() const {
    return static_cast<int>(std::count_if(attackers_.begin(), attackers_.end(),
                                          [](const Attacker& a) { return !a.closed; }));
  }
  [[nodiscard]] const std::vector<Attacker>& attackers() const { return attackers_; }

 private:
  static constexpr int kHandshakeBatch = 10;

  void add(Kind kind) {
    static const char kHelloStart[] = "\x16\x03\x01\x02\x00\x01";  // record and handshake type
    Attacker& a = attackers_.emplace_back();
    a.kind = kind;
    a.fd = connectNonBlocking(port_);
    a.lastSent = Clock::now();
    if (a.fd < 0) {
      markClosed(a, a.lastSent);
    } else if (kind == Kind::Drip) {
      a.ssl.reset(SSL_new(ctx_.get()));
      SSL_set_fd(a.ssl.get(), a.fd);
    } else if (kind == Kind::PartialHello) {
      // Loopback connects at once; the few bytes fit any send buffer.
      pollfd p{a.fd, POLLOUT, 0};
      (void)::poll(&p, 1, 5000);
      (void)::send(a.fd, kHelloStart, sizeof kHelloStart - 1, MSG_NOSIGNAL);
      a.lastSent = Clock::now();
    }
  }

  [[nodiscard]] int handshaking() const {
    return static_cast<int>(std::count_if(
        attackers_.begin(), attackers_.end(),
        [](const Attacker& a) { return a.kind == Kind::Drip && !a.closed && !a.handshaken; }));
  }

  void shake(Attacker& a) {
    const int result = SSL_connect(a.ssl.get());
    if (result == 1) {
      a.handshaken = true;
      a.lastSent = a.nextDrip = Clock::now();
      return;
    }
    const int reason = SSL_get_error(a.ssl.get(), result);
    if (reason != SSL_ERROR_WANT_READ && reason != SSL_ERROR_WANT_WRITE) {
      ERR_clear_error();
      markClosed(a, Clock::now());
    }
  }

  void drip(Attacker& a, Clock::time_point now) {
    static const std::string kHead = "GET / HTTP/1.1\r\nX-Slow: ";
    const std::size_t at = static_cast<std::size_t>(a.dripsSent);
    const char byte = at < kHead.size() ? kHead[at] : 'a';
    std::size_t written = 0;
    if (SSL_write_ex(a.ssl.get(), &byte, 1, &written) != 1) {
      ERR_clear_error();
      markClosed(a, now);
      return;
    }
    ++a.dripsSent;
    a.longestSilence = std::max(a.longestSilence, Clock::now() - a.lastSent);
    a.lastSent = Clock::now();
    a.nextDrip = now + kDripEvery;
  }

  static void readOrClose(Attacker& a, Clock::time_point now) {
    char buffer[4096];
    if (a.ssl) {
      std::size_t got = 0;
      if (SSL_read_ex(a.ssl.get(), buffer, sizeof buffer, &got) == 1) {
        a.bytesReceived += got;
        return;
      }
      const int reason = SSL_get_error(a.ssl.get(), 0);
      ERR_clear_error();
      if (reason == SSL_ERROR_WANT_READ || reason == SSL_ERROR_WANT_WRITE) return;
    } else {
      const ssize_t n = ::recv(a.fd, buffer, sizeof buffer, 0);
      if (n > 0) {
        a.bytesReceived += static_cast<std::size_t>(n);
        return;
      }
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    }
    markClosed(a, now);
  }

  static void markClosed(Attacker& a, Clock::time_point now) {
    a.closed = true;
    a.closedAt = now;
  }

  const int port_;
  const int count_;
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx_;
  std::vector<Attacker> attackers_;
};

// A user who logs in once, then polls and sends until told to stop; every request must be
// answered as usual.
struct NormalUser {
  int requests = 0;
  int failures = 0;
  Clock::duration slowest{};
  std::string lastFailure;

  void run(int port, const std::atomic<bool>& stop) {
    const std::string session = loginSession(port, "anna", "pw-anna");
    if (session.empty()) {
      ++failures;
      lastFailure = "login refused";
      return;
    }
    const std::string requests[] = {
        getRequest("/newmessages", session), getRequest("/contacts", session),
        formPost("/chat", "type=asynctransmit&target=u-boris&msgType=1&msgData=hi", session)};
    for (int i = 0; i < 100000 && !stop; ++i) {
      const auto start = Clock::now();
      const HttpReply reply = chatRequest(port, requests[i % 3], 30000);
      slowest = std::max(slowest, Clock::now() - start);
      ++this->requests;
      if (!isJsonCode(reply, 0)) {
        ++failures;
        lastFailure = reply.statusLine + " " + reply.body;
      }
      std::this_thread::sleep_for(20ms);
    }
  }
};

long long ms(Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

TEST(SlowClientTest, SlowLorisIsDroppedAfterReceiveTimeoutWhileANormalUserIsServed) {
  const int count = connectionCount();
  // Every attacker comes from the user's own address, and each must be held until ReceiveTimeout
  // ends it: the limits on connections and the deadlines, which would end them sooner, are set
  // out of reach here (hostile_test covers them).
  TestServer server(nlohmann::json{{"ReceiveTimeout", kReceiveTimeoutMs},
                                   {"DebugMode", false},
                                   {"MaxConnections", count + 100},
                                   {"MaxConnectionsPerAddress", count + 100},
                                   {"RequestHeadTimeout", 600000},
                                   {"RequestTimeout", 600000}});

  std::atomic<bool> stop{false};
  NormalUser user;
  std::thread userThread([&] { user.run(server.port(), stop); });

  const auto attackStart = Clock::now();
  SlowLoris attack(server.port(), count);
  attack.run(kHangBound);
  ASSERT_EQ(static_cast<int>(attack.attackers().size()), count);
  const auto attackTime = Clock::now() - attackStart;
  stop = true;
  userThread.join();

  EXPECT_EQ(attack.open(), 0) << "attackers still held after " << ms(kHangBound) << " ms";
  Clock::duration earliest = Clock::duration::max();
  Clock::duration latest{};
  int dripped = 0;
  int late = 0;
  for (std::size_t i = 0; i < attack.attackers().size(); ++i) {
    const Attacker& a = attack.attackers()[i];
    SCOPED_TRACE("attacker " + std::to_string(i) + " kind " +
                 std::to_string(static_cast<int>(a.kind)));
    EXPECT_EQ(a.bytesReceived, 0u) << "an attacker got a reply";
    if (!a.closed) continue;
    // On a starved machine this client itself may fall silent for ReceiveTimeout between two
    // drips; the server then rightly drops it, and its timings say nothing.
    if (a.longestSilence >= std::chrono::milliseconds(kReceiveTimeoutMs - 200)) {
      ++late;
      continue;
    }
    const auto silentFor = a.closedAt - a.lastSent;
    earliest = std::min(earliest, silentFor);
    latest = std::max(latest, silentFor);
    // The server's wait starts no earlier than the attacker's last byte; polling here adds a few
    // milliseconds of lateness, never earliness.
    EXPECT_GE(ms(silentFor), kReceiveTimeoutMs - 20) << "dropped before ReceiveTimeout";
    if (a.kind == Kind::Drip) {
      EXPECT_TRUE(a.handshaken);
      EXPECT_EQ(a.dripsSent, kDrips) << "a client that kept sending was dropped";
      if (a.dripsSent == kDrips) ++dripped;
    }
  }
  EXPECT_GE(dripped, 1) << "no dripping client was held for its whole drip";

  EXPECT_EQ(user.failures, 0) << user.lastFailure;
  EXPECT_GE(user.requests, 5);
  EXPECT_TRUE(server.waitForConnections(60000));
  std::printf(
      "[ figures  ] slow-loris: %d connections for %lld ms; normal user: %d requests, slowest "
      "%lld ms; attackers dropped %lld to %lld ms after their last byte; %d of %d held through "
      "%lld ms of dripping (%d too slow to judge)\n",
      count, ms(attackTime), user.requests, ms(user.slowest), ms(earliest), ms(latest), dripped,
      count / 3, ms(kDrips * kDripEvery), late);
}

}  // namespace
}  // namespace tilara::test
