// The request framing that event-loop connections use: the same rules as the connection thread's
// line reads (the request line's tokens, the head's budget, Content-Length, the body), whether
// the bytes arrive at once or one by one.
#include "http/requestframing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tilara {
namespace {

using TStep = TRequestFraming::TStep;

struct Case {
  const char* name;
  std::string bytes;
  TStep step;
  std::string method;
  std::string uri;
  std::vector<std::string> headers;
  std::string body;
};

const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      {"plain GET", "GET / HTTP/1.1\r\n\r\n", TStep::Complete, "GET", "/", {}, ""},
      {"lower-case method kept",
       "get /x HTTP/1.0\r\nA: b\r\n\r\n",
       TStep::Complete,
       "get",
       "/x",
       {"A: b"},
       ""},
      {"runs of spaces", "GET   /a   HTTP/1.1  \r\n\r\n", TStep::Complete, "GET", "/a", {}, ""},
      {"leading space", " GET / HTTP/1.1\r\n\r\n", TStep::BadRequest, "", "", {}, ""},
      {"method only", "GET   \r\n\r\n", TStep::BadRequest, "", "", {}, ""},
      {"no protocol", "GET /\r\n\r\n", TStep::Drop, "GET", "/", {}, ""},
      {"FTP protocol", "GET / FTP/1.0\r\n\r\n", TStep::Drop, "GET", "/", {}, ""},
      {"empty request line", "\r\nGET / HTTP/1.1\r\n\r\n", TStep::Drop, "", "", {}, ""},
      {"LF only never ends a line", "GET / HTTP/1.1\n\n", TStep::NeedMore, "", "", {}, ""},
      {"body by Content-Length",
       "POST /l HTTP/1.1\r\nContent-Length: 3\r\n\r\nabcdef",
       TStep::Complete,
       "POST",
       "/l",
       {"Content-Length: 3"},
       "abc"},
      {"lower-case Content-Length",
       "POST /l HTTP/1.1\r\ncontent-length: 2\r\n\r\nxy",
       TStep::Complete,
       "POST",
       "/l",
       {"content-length: 2"},
       "xy"},
      {"no space after the colon declares nothing",
       "POST /l HTTP/1.1\r\nContent-Length:2\r\n\r\nxy",
       TStep::Complete,
       "POST",
       "/l",
       {"Content-Length:2"},
       ""},
      {"negative length: no body",
       "POST /l HTTP/1.1\r\nContent-Length: -4\r\n\r\n",
       TStep::Complete,
       "POST",
       "/l",
       {"Content-Length: -4"},
       ""},
      {"body still to come",
       "POST /l HTTP/1.1\r\nContent-Length: 9\r\n\r\nabc",
       TStep::NeedMore,
       "POST",
       "/l",
       {"Content-Length: 9"},
       "abc"},
      {"length at the bound is read",
       "POST /l HTTP/1.1\r\nContent-Length: 10\r\n\r\n0123456789",
       TStep::Complete,
       "POST",
       "/l",
       {"Content-Length: 10"},
       "0123456789"},
      {"one byte past the bound",
       "POST /l HTTP/1.1\r\nContent-Length: 11\r\n\r\n",
       TStep::BadRequest,
       "POST",
       "/l",
       {"Content-Length: 11"},
       ""},
  };
  return all;
}

TEST(RequestFramingTest, CutsRequestsAlikeWholeAndByteByByte) {
  for (const Case& c : cases()) {
    for (const bool byByte : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (byByte ? " (byte by byte)" : " (whole)"));
      TRequestFraming framing(65536, 10);
      TStep step = TStep::NeedMore;
      if (byByte) {
        for (const char ch : c.bytes) step = framing.feed(std::string_view(&ch, 1));
      } else {
        step = framing.feed(c.bytes);
      }
      EXPECT_EQ(step, c.step);
      if (c.step == TStep::Complete || c.step == TStep::NeedMore) {
        EXPECT_EQ(framing.method(), c.method);
        EXPECT_EQ(framing.uri(), c.uri);
        EXPECT_EQ(framing.headerLines(), c.headers);
        EXPECT_EQ(framing.body(), c.body);
      }
    }
  }
}

// The request line and the header lines, each with its CR LF, share the budget: a head that fits
// exactly is read, one byte more gets the 400 reply, also before its line has ended.
TEST(RequestFramingTest, HeadBudgetCountsEveryLineWithItsLineEnd) {
  const std::string head = "GET / HTTP/1.1\r\nA: b\r\n\r\n";
  {
    TRequestFraming framing(head.size(), 0);
    EXPECT_EQ(framing.feed(head), TStep::Complete);
  }
  {
    TRequestFraming framing(head.size() - 1, 0);
    EXPECT_EQ(framing.feed(head), TStep::BadRequest);
  }
  {
    TRequestFraming framing(8, 0);
    EXPECT_EQ(framing.feed("GET /verylong"), TStep::BadRequest) << "the line has not even ended";
  }
  {
    // Once settled, the outcome stays; later bytes are ignored.
    TRequestFraming framing(64, 0);
    EXPECT_EQ(framing.feed("GET / HTTP/1.1\r\n\r\nGET /second HTTP/1.1\r\n\r\n"), TStep::Complete);
    EXPECT_EQ(framing.feed("more"), TStep::Complete);
    EXPECT_EQ(framing.uri(), "/");
  }
}

// A bound per request decides how much body is read; the body is held in a buffer of its own size,
// however the bytes arrive.
TEST(RequestFramingTest, BodyBoundMayDependOnTheRequest) {
  const auto bound = [](std::string_view method, std::string_view uri) -> long long {
    return method == "POST" && uri == "/big" ? 100000 : 10;
  };
  const auto request = [](const std::string& uri, std::size_t size) {
    return "POST " + uri + " HTTP/1.1\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n";
  };
  {
    TRequestFraming framing(65536, 10, bound);
    EXPECT_EQ(framing.feed(request("/small", 11)), TStep::BadRequest);
  }
  {
    TRequestFraming framing(65536, 10, bound);
    EXPECT_EQ(framing.feed(request("/big", 100001)), TStep::BadRequest);
  }
  TRequestFraming framing(65536, 10, bound);
  ASSERT_EQ(framing.feed(request("/big", 100000)), TStep::NeedMore);
  std::string body;
  for (int piece = 0; piece < 100; ++piece)
    body += std::string(1000, static_cast<char>('a' + piece % 26));
  for (std::size_t at = 0; at < body.size(); at += 1000) {
    framing.feed(std::string_view(body).substr(at, 1000));
  }
  EXPECT_EQ(framing.step(), TStep::Complete);
  EXPECT_EQ(framing.body(), body);
  EXPECT_LT(framing.body().capacity(), body.size() + body.size() / 8);
}

// A body dropped part way is read to its declared end and kept nowhere; what follows it is not
// taken.
TEST(RequestFramingTest, ADroppedBodyIsReadToItsEndAndNotKept) {
  const std::string head = "POST /up HTTP/1.1\r\nContent-Length: 5000\r\n\r\n";
  TRequestFraming framing(65536, 10000);
  ASSERT_EQ(framing.feed(head + std::string(1000, 'a')), TStep::NeedMore);
  EXPECT_EQ(framing.bodyLeft(), 4000u);
  framing.dropBody();
  EXPECT_TRUE(framing.body().empty());
  EXPECT_EQ(framing.bodyLeft(), 4000u);
  EXPECT_EQ(framing.feed(std::string(3999, 'b')), TStep::NeedMore);
  EXPECT_EQ(framing.bodyLeft(), 1u);
  EXPECT_EQ(framing.feed("bEXTRA"), TStep::Complete);
  EXPECT_TRUE(framing.body().empty());
  EXPECT_LT(framing.body().capacity(), 1000u) << "its buffer was let go";
}

}  // namespace
}  // namespace tilara
