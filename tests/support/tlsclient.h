// A small TLS client for loopback tests: one connection to 127.0.0.1, raw request bytes out,
// everything up to the server's close back, all under a time bound that only catches hangs.
#pragma once

#include <openssl/ssl.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace tilara::test {

using SessionPtr = std::shared_ptr<SSL_SESSION>;

// How a client that gives up at its bound leaves: its socket closed (the peer sees an end of
// stream), a close notification first, or a reset.
enum class TlsLeave { Close, CloseNotify, Reset };

struct TlsClientOptions {
  std::string certificateFile;  // a client certificate (PEM) with its key, when not empty
  std::string keyFile;
  std::string trustFile;            // not empty: the server's chain must verify against these CAs
  SessionPtr session;               // a session to resume
  std::size_t recordSize = 0;       // not 0: the request goes out in TLS records of this many bytes
  int maxVersion = 0;               // e.g. TLS1_2_VERSION; 0: what the library allows
  int boundMs = 20000;              // the longest the whole exchange may take
  std::size_t firstRecordSize = 0;  // not 0: the first record carries this many bytes
  int recordPauseMs = 0;            // a pause before each record of the request after the first
  std::string sourceAddress;        // not empty: the client's own address, e.g. "127.0.0.2"
  bool readReply = true;            // false: the reply is left unread until the bound, then closed
  // Once the server has closed: called, then the client keeps its end open this long, sending
  // nothing, before it answers the close.
  std::function<void()> afterServerClose;
  int holdAfterServerCloseMs = 0;
  TlsLeave leave = TlsLeave::Close;  // when the bound, not the server, ends the exchange
};

struct TlsReply {
  bool connected = false;  // the TCP connection was made
  bool handshakeOk = false;
  bool resumed = false;
  bool closedByPeer = false;   // reading ended because the server closed, not by the bound
  std::string received;        // every byte read after the handshake
  std::string peerCommonName;  // CN of the server's certificate
  int peerChainLength = 0;     // certificates the server sent
  SessionPtr session;          // to resume with next time
};

// Connects, shakes hands, sends `request` (nothing when empty) and reads to the close.
[[nodiscard]] TlsReply tlsRequest(int port, std::string_view request,
                                  const TlsClientOptions& options = {});

struct RawReply {
  bool connected = false;
  bool closedByPeer = false;
  std::string received;
};

// The same over plain TCP: for clients that do not speak TLS or stall in the handshake.
[[nodiscard]] RawReply rawRequest(int port, std::string_view bytes, int boundMs = 20000);

// A plain TCP connection to 127.0.0.1 from `sourceAddress` (any loopback address), blocking, each
// receive and send bounded by `boundMs`; -1 when it fails.
[[nodiscard]] int connectFrom(const std::string& sourceAddress, int port, int boundMs);

}  // namespace tilara::test
