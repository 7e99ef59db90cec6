// The load generator's scenarios against a server on 127.0.0.1: the login page, authenticated
// polls, a chat of users polling once a second while some send, and many synchronous transmits
// held waiting while polls go on. Every loop ends by its count or its time bound.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "report.h"

namespace tilara::bench {

struct Options {
  std::string scenario = "page";  // page, poll, transmit, chat, hold, users, relay, idle
  std::string label;              // printed with the figures (e.g. "nginx")
  int port = 0;
  int clients = 8;                       // concurrent connections of the page and poll load
  double durationSeconds = 5;            // the load's time bound
  std::int64_t maxRequests = 1'000'000;  // the load's count bound
  bool resume = true;                    // offer the previous TLS session on every new connection
  int maxTLSVersion = 0;             // e.g. TLS1_2_VERSION; 0: the newest that the library knows
  std::string path = "/login";       // page scenario
  std::string userPrefix = "bench";  // users prefix1..prefixN, all with `password`
  int users = 16;
  int sessions = 0;  // poll: sessions logged in before the load, taken in turn; 0: one per client
  // poll: the sessions' cookies, one a line: taken from this file when it has them, else logged in
  // and written to it, so that runs in turn against one server poll the same sessions.
  std::string cookieFile;
  std::string password;
  int senders = 4;             // chat: users that also send
  int sendIntervalMs = 1000;   // chat: mean pause between one sender's messages
  int pollWaitSeconds = 0;     // chat, users: waiting polls of this many seconds; 0: once a second
  int waiters = 1000;          // hold: synchronous transmits kept waiting
  double holdSeconds = 10;     // hold: how long they wait while polls run
  int relays = 4;              // relay: files relayed at once
  int relayMiB = 100;          // relay: the size of each file
  int idleConnections = 1000;  // idle: connections held after their handshake
  int sources = 1;             // idle: spread over 127.0.0.1 .. 127.0.0.<sources>
  bool silentIdle = false;     // idle: send nothing after the handshake (no partial head)
  int logins = 5;              // idle: logins timed while they are held
  std::chrono::milliseconds timeout{10000};  // each connect, handshake and read wait
  std::vector<int> serverPids;               // for CPU time, memory and threads
};

// Runs `options.scenario` and fills `report`. Returns false when the scenario is unknown or could
// not start (a login failed, for instance); `report` then says why in "error".
[[nodiscard]] bool runScenario(const Options& options, Report& report);

}  // namespace tilara::bench
