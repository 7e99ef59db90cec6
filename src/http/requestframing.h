// Reading one request from a byte stream: the request line, the header lines up to the empty line
// (the head, bounded in size), and a body of the declared Content-Length. Bytes go in as they
// arrive, from a socket or from a fuzzer; no socket is needed.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tilara {

class TRequestFraming {
 public:
  enum class TStep {
    NeedMore,    // the request is not complete yet
    Complete,    // method, URI, header lines and body are there
    BadRequest,  // answered with the fixed 400 reply, then closed
    Drop,        // closed without a reply
  };

  // The largest Content-Length read for a request with this method and URI, asked once the head
  // is complete.
  using TBodyBound = std::function<long long(std::string_view method, std::string_view uri)>;

  // `maxHead`: the bytes of the request line and the header lines, each with its CR LF, together.
  // `maxBody`: the largest Content-Length that is read, unless `bodyBound` decides per request.
  TRequestFraming(std::size_t maxHead, long long maxBody, TBodyBound bodyBound = nullptr);

  // Takes the next bytes of the stream. Once the result is no longer NeedMore it stays so, and
  // later bytes are ignored (one request per connection).
  TStep feed(std::string_view bytes);
  [[nodiscard]] TStep step() const { return step_; }
  // The head is complete and a body is still to come.
  [[nodiscard]] bool readingBody() const { return headDone_ && step_ == TStep::NeedMore; }

  [[nodiscard]] const std::string& method() const { return method_; }
  [[nodiscard]] const std::string& uri() const { return uri_; }
  // The header lines without their CR LF, in order.
  [[nodiscard]] std::vector<std::string>& headerLines() { return headers_; }
  [[nodiscard]] std::string& body() { return body_; }
  // The body bytes still to come.
  [[nodiscard]] std::size_t bodyLeft() const {
    return readingBody() ? static_cast<std::size_t>(declared_) - body_.size() - dropped_ : 0;
  }
  // The rest of the body is read and dropped, not kept: for a request refused before its body.
  void dropBody() {
    dropping_ = true;
    dropped_ += body_.size();
    std::string().swap(body_);
  }

 private:
  // Handles one complete line of the head.
  void headLine(std::string_view line);

  std::size_t headLeft_;
  const long long maxBody_;
  const TBodyBound bodyBound_;
  TStep step_ = TStep::NeedMore;
  bool requestLine_ = true;  // the next line is the request line
  bool headDone_ = false;
  long long declared_ = -1;
  std::string pending_;      // head bytes not yet cut into lines
  std::size_t scanned_ = 0;  // bytes of pending_ known to hold no CR LF start
  std::string method_;
  std::string uri_;
  std::vector<std::string> headers_;
  std::string body_;
  bool dropping_ = false;
  std::size_t dropped_ = 0;  // body bytes read and not kept
};

// Letter case folded for a to z only.
[[nodiscard]] bool startsWithIgnoringCase(std::string_view text, std::string_view upperPrefix);

}  // namespace tilara
