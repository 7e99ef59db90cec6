// Blocking loopback sockets for test clients, in one form on Linux and Windows: a socket is an
// int (as in net/socketcalls.h), -1 when it could not be made, closed with closeSocketFd.
#pragma once

#include <cstddef>
#include <string>

namespace tilara::test {

// A blocking TCP connection to 127.0.0.1:`port` (from the address `source` when given) whose
// every receive and send gives up after `boundMs`, with a receive buffer of `receiveBuffer` bytes
// when it is not 0; -1 when it cannot be made.
[[nodiscard]] int connectLoopback(int port, int boundMs, const std::string& source = "",
                                  int receiveBuffer = 0);
// recv and send that wait up to the connection's bound; a send to a peer that has gone never
// raises SIGPIPE. -1 on failure.
[[nodiscard]] long receiveBounded(int fd, char* data, std::size_t size);
long sendBounded(int fd, const char* data, std::size_t size);
// True when the last failed receive or send of this thread ran into its bound.
[[nodiscard]] bool lastCallTimedOut();
// The close that follows sends a reset instead of an orderly end.
void resetOnClose(int fd);
// A port on 127.0.0.1 that was free a moment ago.
[[nodiscard]] int freeLoopbackPort();

}  // namespace tilara::test
