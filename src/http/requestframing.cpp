// The request head and body cut from bytes: the same rules whether the bytes came from a socket
// a line at a time or all at once.
#include "http/requestframing.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>

namespace tilara {

namespace {

char upperAZ(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

std::string_view trimSpaces(std::string_view text) {
  const auto first = text.find_first_not_of(' ');
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// The text before the first space (all of it when there is none), trimmed; `rest` receives the
// trimmed text after that space.
std::string_view cutToken(std::string_view text, std::string_view& rest) {
  const auto space = text.find(' ');
  rest = space == std::string_view::npos ? std::string_view{} : trimSpaces(text.substr(space + 1));
  return trimSpaces(text.substr(0, space));
}

// A decimal integer with an optional sign that fits 32 bits, or -1.
long long parseDeclaredLength(std::string_view text) {
  std::size_t i = 0;
  const bool negative = !text.empty() && text[0] == '-';
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) i = 1;
  if (i == text.size()) return -1;
  long long value = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return -1;
    value = value * 10 + (text[i] - '0');
    if (value > static_cast<long long>(std::numeric_limits<std::int32_t>::max()) + 1) return -1;
  }
  value = negative ? -value : value;
  if (value > std::numeric_limits<std::int32_t>::max()) return -1;
  return value;
}

// The value of a Content-Length line: the text after its first space, the whole line when it has
// none (which never converts, so "Content-Length:5" declares nothing).
long long declaredLength(std::string_view line) {
  const auto space = line.find(' ');
  return parseDeclaredLength(space == std::string_view::npos ? line : line.substr(space + 1));
}

}  // namespace

bool startsWithIgnoringCase(std::string_view text, std::string_view upperPrefix) {
  if (text.size() < upperPrefix.size()) return false;
  for (std::size_t i = 0; i < upperPrefix.size(); ++i) {
    if (upperAZ(text[i]) != upperPrefix[i]) return false;
  }
  return true;
}

TRequestFraming::TRequestFraming(std::size_t maxHead, long long maxBody, TBodyBound bodyBound)
    : headLeft_(maxHead), maxBody_(maxBody), bodyBound_(std::move(bodyBound)) {}

TRequestFraming::TStep TRequestFraming::feed(std::string_view bytes) {
  if (step_ != TStep::NeedMore) return step_;
  if (headDone_) {
    const auto declared = static_cast<std::size_t>(declared_);
    const auto want = declared - body_.size() - dropped_;
    const std::size_t taken = std::min(want, bytes.size());
    if (dropping_) {
      dropped_ += taken;
      if (dropped_ == declared) step_ = TStep::Complete;
      return step_;
    }
    // Grows as the bytes come, but never past the declared size: a large body is held in a
    // buffer of its own size, not in one of twice that.
    if (body_.capacity() < body_.size() + taken) {
      // A new buffer: reserving more in place may round the size up to twice the old one.
      std::string grown;
      grown.reserve(std::min(declared, std::max(body_.capacity() * 2, body_.size() + taken)));
      grown.append(body_);
      body_.swap(grown);
    }
    body_.append(bytes.substr(0, taken));
    if (body_.size() == static_cast<std::size_t>(declared_)) step_ = TStep::Complete;
    return step_;
  }
  pending_.append(bytes);
  std::size_t from = 0;
  while (step_ == TStep::NeedMore && !headDone_) {
    const std::size_t end = pending_.find("\r\n", from + scanned_);
    if (end == std::string::npos) {
      const std::size_t have = pending_.size() - from;
      // Even a CR LF in the very next bytes would end the line past the bound.
      if (have >= headLeft_) step_ = TStep::BadRequest;
      // A trailing CR may pair with an LF still to come.
      scanned_ = have > 0 ? have - 1 : 0;
      break;
    }
    const std::size_t length = end - from;
    if (length > headLeft_ || headLeft_ - length < 2) {
      step_ = TStep::BadRequest;
      break;
    }
    headLeft_ -= length + 2;
    scanned_ = 0;
    headLine(std::string_view(pending_).substr(from, length));
    from = end + 2;
  }
  if (headDone_ && step_ == TStep::NeedMore) {
    // Only the body is kept from here on.
    const std::string rest = pending_.substr(from);
    std::string().swap(pending_);
    if (declared_ < 0) {
      step_ = TStep::Complete;
    } else {
      return feed(rest);
    }
  } else if (step_ == TStep::NeedMore) {
    pending_.erase(0, from);
  }
  return step_;
}

void TRequestFraming::headLine(std::string_view line) {
  if (requestLine_) {
    requestLine_ = false;
    if (line.empty()) {
      step_ = TStep::Drop;
      return;
    }
    std::string_view rest;
    method_ = cutToken(line, rest);
    if (method_.empty() || rest.empty()) {
      step_ = TStep::BadRequest;
      return;
    }
    uri_ = cutToken(rest, rest);
    if (uri_.empty()) {
      step_ = TStep::BadRequest;
      return;
    }
    const std::string_view protocol = cutToken(rest, rest);
    if (protocol.empty() || !protocol.starts_with("HTTP/")) step_ = TStep::Drop;
    return;
  }
  if (line.empty()) {
    headDone_ = true;
    if (declared_ > (bodyBound_ ? bodyBound_(method_, uri_) : maxBody_)) step_ = TStep::BadRequest;
    return;
  }
  if (startsWithIgnoringCase(line, "CONTENT-LENGTH:")) declared_ = declaredLength(line);
  headers_.emplace_back(line);
}

}  // namespace tilara
