// A server's base folder for dispatcher tests: configuration, users and web files in a TempDir, a
// chat application loaded from it on a settable clock, and requests run through the dispatcher.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "chat/chatapp_class.h"
#include "platform/platform.h"
#include "support/tempdir.h"

namespace tilara::test {

// Three users: ann (a display name with a quote and a backslash), bob (Cyrillic), cat (a
// backslash and a tab). Passwords are "pw-" and the login.
extern const char* const kThreeUsers;

// What the dispatcher left for the connection thread to frame.
struct DispatchedReply {
  int status = 0;
  std::vector<std::string> headers;
  std::string body;
};

class ChatSite {
 public:
  // Writes the folder and loads the chat state from it; the clock stands at 2021-01-01 12:00 local
  // time, three hours east of UTC.
  explicit ChatSite(const std::string& usersJson = kThreeUsers);

  TempDir dir;
  std::shared_ptr<ManualClock> clock;
  TChatApp app;
  std::string clientAddress = "192.0.2.1";  // the peer address every request comes from

  // One request through a fresh exchange, as the connection thread hands it over. Throws what the
  // dispatcher throws (an abandoned request).
  DispatchedReply request(const std::string& method, const std::string& uri,
                          const std::vector<std::string>& headerLines = {},
                          const std::string& body = "");
  DispatchedReply get(const std::string& uri, const std::string& sessionID = "");
  // A URL-encoded form POST, with the session cookie when `sessionID` is not empty.
  DispatchedReply postForm(const std::string& uri, const std::string& form,
                           const std::string& sessionID = "");
  // Logs in through POST /login; returns the session identifier of the cookie, or empty text.
  std::string login(const std::string& loginName, const std::string& password);

  // The web files as written to the folder.
  static const char* const kLoginPage;
  static const char* const kMainPage;
};

// The line list form of a reply body: every line followed by CR LF.
std::string crlfLines(const std::vector<std::string>& lines);

}  // namespace tilara::test
