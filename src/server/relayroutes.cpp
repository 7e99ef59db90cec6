// The relay routes of the dispatcher: files carried through the server from one page to another
// in encrypted chunks, which the relay store holds in memory only.
#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "http/requestheaders_class.h"
#include "http/textutils.h"
#include "server/httpexchange.h"

namespace tilara {

namespace {

using TCode = TFileRelays::TCode;

// Chunk numbers and sizes stay below 2^53, which every page's numbers hold exactly.
constexpr std::int64_t kLargestNumber = (std::int64_t{1} << 53) - 1;

// A decimal count from 0 to kLargestNumber; nullopt for anything else.
std::optional<std::uint64_t> parseCount(const std::string& text) {
  const std::optional<std::int64_t> value = parseDecimal(text);
  if (!value || *value < 0 || *value > kLargestNumber) return std::nullopt;
  return static_cast<std::uint64_t>(*value);
}

// The transfer's identifier as the pages make it: 32 hexadecimal digits.
bool isTransferID(std::string_view text) {
  return text.size() == 32 && std::all_of(text.begin(), text.end(), [](char c) {
           return std::isxdigit(static_cast<unsigned char>(c)) != 0;
         });
}

bool isChunkRequest(std::string_view query) {
  while (!query.empty()) {
    if (cutPiece(query, "&") == "type=chunk") return true;
  }
  return false;
}

// The decoded value of the query's first `name`, empty when it has none.
std::string queryValue(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    std::string_view value = cutPiece(query, "&");
    if (cutPiece(value, "=") == name) return urlDecode(value);
  }
  return {};
}

std::string_view refusalText(TCode code) {
  switch (code) {
    case TCode::Off:
      return "Передача файлов через сервер отключена.";
    case TCode::TooMany:
      return "У вас открыто слишком много передач файлов через сервер.";
    case TCode::NoMemory:
      return "Сервер занят другими передачами файлов.";
    case TCode::Ended:
      return "Передача файла через сервер прервана.";
    default:
      return "Неверный запрос передачи файла.";
  }
}

}  // namespace

long long requestBodyBound(const TWebServerConfig& config, std::string_view method,
                           std::string_view uri) {
  const long long usual = config.MaxRequestBodySize;
  if (!config.FileRelay || method != "POST") return usual;
  const auto question = uri.find('?');
  if (question == std::string_view::npos || uri.substr(0, question) != "/relay") return usual;
  if (!isChunkRequest(uri.substr(question + 1))) return usual;
  // Twice the largest chunk: a chunk somewhat too large is read and refused with the relay's own
  // code, while a body far beyond it is not even read.
  const long long chunk =
      std::max(config.FileRelayChunkSize, 1) + static_cast<long long>(TFileRelays::kChunkOverhead);
  return std::max(usual, 2 * chunk);
}

int THttpExchange::relayRefusal(TCode code) {
  if (code == TCode::NotYours) return authorizationRequired();
  return jsonBody("{\"code\": " + std::to_string(static_cast<int>(code)) + ", \"message\": \"" +
                  std::string(refusalText(code)) + "\"}\r\n");
}

int THttpExchange::relayGET(const TRequestContext& request) {
  const std::string type = getGETParam("type");
  if (type == "info") {
    const TFileRelayLimits limits = app_.fileRelays().limits();
    return jsonBody(std::string("{\"code\": 0, \"enabled\": ") +
                    (limits.enabled ? "true" : "false") +
                    ", \"chunkSize\": " + std::to_string(limits.chunkSize) +
                    ", \"window\": " + std::to_string(limits.window) + "}\r\n");
  }
  if (type == "chunk") return relayDownload(request);
  return relayRefusal(TCode::Malformed);
}

int THttpExchange::relayPOST(const TRequestContext& request) {
  TFileRelays& relays = app_.fileRelays();
  if (!relays.limits().enabled) return relayRefusal(TCode::Off);
  const std::string type = getPOSTParam("type");
  const auto now = TFileRelays::TClock::now();
  if (type == "close") {
    const TCode code =
        relays.close(getPOSTParam("relay"), request.sessionID, request.sessionUID, now);
    return code == TCode::Ok ? jsonBody("{\"code\": 0}\r\n") : relayRefusal(code);
  }
  if (type != "open") return relayRefusal(TCode::Malformed);
  const std::string target = getPOSTParam("target");
  const bool known = app_.withLock(
      [&](const TChatApp::TState& state) { return state.Users.indexOfUID(target) != -1; });
  if (!known || !isTransferID(getPOSTParam("transfer")) || !parseCount(getPOSTParam("size"))) {
    return relayRefusal(TCode::Malformed);
  }
  const TFileRelays::TOpened opened =
      relays.open(request.sessionUID, request.sessionID, target, now);
  if (opened.code != TCode::Ok) return relayRefusal(opened.code);
  return jsonBody("{\"code\": 0, \"relay\": \"" + opened.id + "\"}\r\n");
}

int THttpExchange::relayUpload(const TRequestContext& request) {
  TFileRelays& relays = app_.fileRelays();
  if (!relays.limits().enabled) return relayRefusal(TCode::Off);
  const std::optional<std::uint64_t> n = parseCount(getGETParam("n"));
  if (!n) return relayRefusal(TCode::Malformed);
  std::string relay = getGETParam("relay");
  const bool last = getGETParam("last") == "1";
  const TCode code = relays.upload(relay, request.sessionID, *n, last, std::move(InputData),
                                   TFileRelays::TClock::now());
  if (code == TCode::Waiting) {
    // The body was read before the window reached it (a connection that cannot hold a request
    // before its body): it is stored once the wait is over.
    waitingUpload_ = TWaitingUpload{relay, request.sessionID, *n, last};
    return relayWaits(std::move(relay), *n, true);
  }
  return code == TCode::Ok ? jsonBody("{\"code\": 0}\r\n") : relayRefusal(code);
}

std::optional<THttpExchange::THold> THttpExchange::holdBeforeBody(
    const std::string& method, const std::string& uri, const std::vector<std::string>& headerLines,
    std::size_t bodySize) {
  if (!Config.FileRelay || method != "POST") return std::nullopt;
  const auto question = uri.find('?');
  if (question == std::string::npos || uri.compare(0, question, "/relay") != 0) {
    return std::nullopt;
  }
  const std::string_view query = std::string_view(uri).substr(question + 1);
  if (!isChunkRequest(query)) return std::nullopt;
  const std::optional<std::uint64_t> n = parseCount(queryValue(query, "n"));
  TRequestHeaders headers;
  std::string session;
  if (!n || !headers.loadFromLines(headerLines) || !headers.getCookie("session", session)) {
    return std::nullopt;
  }
  std::string relay = queryValue(query, "relay");
  TFileRelays& relays = app_.fileRelays();
  // Only the relay's own sender is held; whatever would be refused is read and refused as usual.
  if (bodySize > relays.largestChunk() || !relays.uploadWaits(relay, session, *n)) {
    return std::nullopt;
  }
  THold hold;
  hold.bound = relays.limits().wait;
  hold.begin = [&relays, relay = std::move(relay), n = *n](THold::TDone done) {
    return relays.wait(relay, n, true, [done = std::move(done)](TFileRelays::TResult result) {
      done(result.code == TCode::Ok);
    });
  };
  hold.expire = [&relays](std::uint64_t id) { return relays.expire(id); };
  hold.cancel = [&relays](std::uint64_t id) { return relays.cancel(id); };
  return hold;
}

int THttpExchange::heldRefusal() {
  Headers.clear();
  OutputData.clear();
  return relayRefusal(TCode::Ended);
}

int THttpExchange::relayDownload(const TRequestContext& request) {
  TFileRelays& relays = app_.fileRelays();
  if (!relays.limits().enabled) return relayRefusal(TCode::Off);
  const std::optional<std::uint64_t> n = parseCount(getGETParam("n"));
  if (!n) return relayRefusal(TCode::Malformed);
  std::string relay = getGETParam("relay");
  const TFileRelays::TResult result =
      relays.download(relay, request.sessionUID, *n, TFileRelays::TClock::now());
  if (result.code == TCode::Waiting) return relayWaits(std::move(relay), *n, false);
  return result.code == TCode::Ok ? relayReply(result) : relayRefusal(result.code);
}

int THttpExchange::relayWaits(std::string relay, std::uint64_t n, bool upload) {
  TFileRelays& relays = app_.fileRelays();
  auto wait = [&relays, relay = std::move(relay), n, upload](TFileRelays::TWake wake) {
    return relays.wait(relay, n, upload, std::move(wake));
  };
  if (Parkable) {
    Pending.kind = TPending::TKind::Relay;
    Pending.relayWait = std::move(wait);
    return 200;
  }
  // Waits on this thread, as long as the relay lets a request wait.
  struct TSignal {
    std::mutex mutex;
    std::condition_variable woken;
    std::optional<TFileRelays::TResult> result;  // guarded by mutex
  };
  const auto signal = std::make_shared<TSignal>();
  const std::uint64_t id = wait([signal](TFileRelays::TResult result) {
    const std::lock_guard lock(signal->mutex);
    signal->result = std::move(result);
    signal->woken.notify_all();
  });
  std::unique_lock lock(signal->mutex);
  const auto over = [&] { return signal->result.has_value(); };
  if (!signal->woken.wait_for(lock, relays.limits().wait, over)) {
    lock.unlock();
    if (relays.expire(id)) return relayReply({TCode::Ended, {}});
    lock.lock();
    signal->woken.wait(lock, over);  // the wake is on its way
  }
  return relayReply(*signal->result);
}

int THttpExchange::relayReply(const TFileRelays::TResult& result) {
  if (result.code != TCode::Ok) return relayRefusal(result.code);
  if (const std::optional<TWaitingUpload> upload = std::exchange(waitingUpload_, std::nullopt)) {
    // The window has reached the chunk, and it never moves back: the chunk is stored now.
    const TCode code =
        app_.fileRelays().upload(upload->relay, upload->session, upload->n, upload->last,
                                 std::move(InputData), TFileRelays::TClock::now());
    if (code == TCode::Ok) return jsonBody("{\"code\": 0}\r\n");
    return relayRefusal(code == TCode::Waiting ? TCode::Ended : code);
  }
  if (!result.chunk.bytes) return jsonBody("{\"code\": 0}\r\n");
  Headers.emplace_back("Content-Type: application/octet-stream");
  if (result.chunk.last) Headers.emplace_back("X-Relay-Last: 1");
  OutputData.clear();
  OutputShared = result.chunk.bytes;
  return 200;
}

}  // namespace tilara
