// One request's state and the dispatcher that decides its reply. A connection fills
// the request side, calls processHTTPRequest once and frames what it leaves behind; tests drive
// it directly, without a socket.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat/chatapp_class.h"
#include "chat/filerelay.h"
#include "http/postdata_class.h"
#include "http/requestheaders_class.h"
#include "server/staticfilecache.h"
#include "settings/webserverconfig_class.h"

namespace tilara {

class THttpExchange {
  // Declared before Config, which refers to it.
  std::shared_ptr<const TWebServerConfig> config_;

 public:
  // `staticFiles`: where static files are kept between requests; null: read from disk every time.
  THttpExchange(TWebServerConfig config, TChatApp& app,
                std::shared_ptr<TStaticFileCache> staticFiles = nullptr);
  // With a copy that is never changed, which connections may share instead of copying it again.
  THttpExchange(std::shared_ptr<const TWebServerConfig> config, TChatApp& app,
                std::shared_ptr<TStaticFileCache> staticFiles = nullptr);

  const TWebServerConfig& Config;    // this connection's private copy, never changed
  TRequestHeaders RequestHeaders;    // filled from Headers before the dispatch
  TPOSTData POSTData;                // filled by the dispatcher for a POST
  std::string InputData;             // the request body
  std::vector<std::string> Headers;  // request header lines in; reply header lines out
  std::string OutputData;            // the reply body
  // A reply body held elsewhere (a relayed chunk), sent from where it lies in place of OutputData.
  std::shared_ptr<const std::string> OutputShared;
  std::string RequestPath;
  std::string QueryString;
  std::vector<TPOSTDataRec> GETParams;
  std::string ClientAddress;  // the peer's numeric address: failed logins from it slow it down

  // Set by the connection: whether its client has closed the connection. A waiting poll whose
  // client has gone takes no messages away from the user's other pages.
  std::function<bool()> ClientGone;

  // Set by a connection served on an event loop: what would wait or block on the calling thread
  // is left to the connection instead, described in Pending, with the reply so far in place.
  bool Parkable = false;
  struct TPending {
    enum class TKind {
      None,      // the reply is complete
      Blocking,  // `finish` decides the reply; it may block, and must not run before notBefore
      Delivery,  // the reply is complete, but goes out once messageID is delivered (or the wait
                 // ends)
      Messages,  // a waiting poll with nothing yet: the empty reply is in place
      Relay,     // a relayed chunk's upload or download waits: `relayWait` registers the wait,
                 // and relayReply makes the reply once it is over
    };
    TKind kind = TKind::None;
    std::chrono::steady_clock::time_point notBefore{};
    std::function<int()> finish;
    std::string messageID;  // Delivery
    int index = -1;         // Delivery: where the message was stored
    int seconds = 0;        // Messages: how long the poll may wait
    std::string uid;        // Messages: the session's user
    std::string session;    // Messages: the session identifier
    bool marks = false;     // Messages: the reply carries marks and receipts
    // Relay: registers the wait with the relay store (see TFileRelays::wait).
    std::function<std::uint64_t(TFileRelays::TWake)> relayWait;
  };
  TPending Pending;
  // With Parkable: the message store's changes that the reply reports are not waited for here;
  // the reply may go once the journal has made everything up to this ticket durable (0: nothing).
  std::uint64_t JournalTicket = 0;
  // With Parkable: the body that replaces the reply's when the journal cannot make JournalTicket
  // durable (empty: the reply stands).
  std::string JournalFailureBody;

  // Decides the reply to one request and returns its status. On return Headers holds exactly the
  // reply's header lines (no line ends) and OutputData its body. Throws when the request is
  // abandoned (bad percent escape, invalid JSON body, non-numeric msgType, unreadable static
  // file): then no reply at all may be sent.
  int processHTTPRequest(const std::string& method, const std::string& uri);

  // The reply to a relay request that waited, once its wait is over: sets Headers and the body
  // and returns the status. An upload that waited is stored now.
  int relayReply(const TFileRelays::TResult& result);

  // A request that a connection on an event loop holds once its head is read, its body unread:
  // the loop stops reading the socket (so the sender is held back by the network, and its body
  // takes no memory here) until the hold ends. Then the body is read and the request dispatched
  // as usual, or, when the hold ends without letting it in, the body is read and dropped and the
  // reply is heldRefusal's.
  struct THold {
    using TDone = std::function<void(bool goOn)>;
    std::chrono::milliseconds bound{0};  // the longest hold; then `expire`
    // Registers the hold; `done` is called once, from any thread, unless the hold is taken back.
    // Returns its id; 0 when it is over already (and `done` has been called).
    std::function<std::uint64_t(TDone done)> begin;
    // The bound has passed: true when the hold is ended so (the request is refused); false when
    // `done` is on its way.
    std::function<bool(std::uint64_t)> expire;
    // The client has gone: true when the hold is taken back; false when `done` is on its way.
    std::function<bool(std::uint64_t)> cancel;
  };
  // The hold for a request with this head and a body of `bodySize` bytes, if it needs one (a
  // relayed chunk's upload past its relay's window).
  [[nodiscard]] std::optional<THold> holdBeforeBody(const std::string& method,
                                                    const std::string& uri,
                                                    const std::vector<std::string>& headerLines,
                                                    std::size_t bodySize);
  // The reply to a request whose hold ended without letting its body in.
  int heldRefusal();

  void parseGETParams(const std::string& uri);
  [[nodiscard]] std::string getGETParam(const std::string& name) const;
  [[nodiscard]] std::string getPOSTParam(const std::string& name) const;

 private:
  // What the common start learned about the request; every branch reads it.
  struct TRequestContext {
    std::int64_t currentTimestamp = 0;
    // The session user's UID, empty for none. Routes find the user by it under their own holding
    // of the chat lock: an index found under an earlier one may name another user by then.
    std::string sessionUID;
    std::string sessionID;   // the "session" cookie as received
    bool crossSite = false;  // the browser marked it as made by another site's page
    [[nodiscard]] bool authenticated() const { return !sessionUID.empty(); }
  };

  int processGET(const TRequestContext& request);
  int processPOST(const TRequestContext& request);
  int serveRoot(const TRequestContext& request);
  int serveStaticFile(int entry);
  // The file's content as the reply (throws EInOutError when there is none); may block.
  int readFile(const std::string& path);
  // Sends the file at `path` with the header lines of every static file.
  int serveFile(const std::string& path, const std::string& contentType);
  int login();
  // The part of a login after its turn: the password check and the new session.
  int finishLogin(const std::string& loginName, const std::string& password);
  // checkLogin behind the brake on guessing: the turn that failures from this address or for this
  // login leave it, waited for without any lock. True with the user's UID in `uid` when the
  // login succeeds; false when it is refused or wrong.
  bool checkLoginThrottled(const std::string& loginName, const std::string& password,
                           std::string& uid);
  // The reply to a login that is refused: byte for byte that of a wrong password.
  int failedLogin();
  int logout(const TRequestContext& request);
  int finishLogout(const std::string& sessionID);
  // The successful login's reply: a new session for `uid` and its cookie.
  int sessionFor(const std::string& uid);
  int contacts(const TRequestContext& request);
  int history(const TRequestContext& request);
  int newMessages(const TRequestContext& request);
  int transmit(const TRequestContext& request);
  // POST /chat with type "markread": the session user has seen the conversation with "target" up
  // to the message "msgData".
  int markRead(const TRequestContext& request);
  // The optional "marks=1" of the message routes, and the asking session.
  // With Parkable, its journal ticket goes to JournalTicket.
  [[nodiscard]] TReplyForm replyForm(const TRequestContext& request);
  // GET and POST /relay: the relay's settings, opening and closing a relay, a chunk's upload and
  // download.
  int relayGET(const TRequestContext& request);
  int relayPOST(const TRequestContext& request);
  int relayUpload(const TRequestContext& request);
  int relayDownload(const TRequestContext& request);
  // A chunk request that must wait: parked on the connection's loop, or waited for here.
  int relayWaits(std::string relay, std::uint64_t n, bool upload);
  int relayRefusal(TFileRelays::TCode code);
  int authorizationRequired();
  int jsonReply(const TLineList& lines);
  // A JSON reply whose body is already written with its line ends.
  int jsonBody(std::string body);
  // The waiting poll's wait, on this thread: returns the new-messages body once a message for
  // the user has come, or the empty one when `seconds` pass, a newer poll of the session pushes
  // this one out, the session closes or the server stops.
  std::string waitForMessages(const TRequestContext& request, int seconds);
  void writeLines(const TLineList& lines);

  // An upload told to wait: stored by relayReply once the window reaches it (the body stays in
  // InputData meanwhile).
  struct TWaitingUpload {
    std::string relay;
    std::string session;
    std::uint64_t n = 0;
    bool last = false;
  };

  TChatApp& app_;
  std::shared_ptr<TStaticFileCache> staticFiles_;
  std::optional<TWaitingUpload> waitingUpload_;
};

// The largest request body read for `method` and `uri`: MaxRequestBodySize, but a relayed
// chunk's upload may carry more than a whole chunk while the relay is on.
[[nodiscard]] long long requestBodyBound(const TWebServerConfig& config, std::string_view method,
                                         std::string_view uri);

}  // namespace tilara
