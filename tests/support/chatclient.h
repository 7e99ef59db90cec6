// The browser application's requests over real TLS connections to a server on 127.0.0.1, one
// connection per request: login, logout, the JSON routes, and the messages a reply carries.
#pragma once

#include <string>
#include <vector>

#include "support/testserver.h"

namespace tilara::test {

// Raw request texts.
[[nodiscard]] std::string getRequest(const std::string& path, const std::string& session = "");
[[nodiscard]] std::string formPost(const std::string& path, const std::string& form,
                                   const std::string& session = "");

// One request on its own connection. `reply.complete` is false when no whole head came back
// within `boundMs` (the bound only catches hangs).
[[nodiscard]] HttpReply chatRequest(int port, const std::string& raw, int boundMs = 20000);

// POST /login; the session identifier of the cookie, or empty text when there was none.
[[nodiscard]] std::string loginSession(int port, const std::string& login,
                                       const std::string& password, int boundMs = 20000);

// Whether a reply is the JSON form of success ("code" 0) or of authorization required (1).
[[nodiscard]] bool isJsonCode(const HttpReply& reply, int code);

struct ChatMessage {
  long long when = 0;
  std::string text;
  int msgType = 0;
  std::string sender;
  std::string recipient;
};

// The "data" elements of a new-messages or history body, in reply order. Throws when the body is
// not that JSON form.
[[nodiscard]] std::vector<ChatMessage> messagesOf(const std::string& body);

}  // namespace tilara::test
