/*
 * Feeds request bodies to TPOSTData::parse with a content type and compares the resulting Params,
 * in order, with the expected name and value pairs. The content type picks the reader: JSON is
 * only checked, form and multipart bodies fill Params, and other types are accepted unread. The
 * outcomes differ by kind of failure: a body over a bound returns false, bad JSON or a bad percent
 * escape throws, and a malformed multipart body still returns true with the parts read so far. The
 * last two tests call the line and text helpers directly, without parse.
 */
#include "http/postdata_class.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/errors.h"

namespace tilara {
namespace {

using namespace std::literals;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// Keeps order and duplicates, so a comparison also fails when parameters are merged or reordered.
Pairs pairsOf(const TPOSTData& data) {
  Pairs out;
  for (const auto& p : data.Params) out.emplace_back(p.Name, p.Value);
  return out;
}

constexpr const char* kFormType = "application/x-www-form-urlencoded";

// The type is matched as a prefix and without regard to case, which is why "Application/Jsonp"
// counts as JSON, while a missing last letter or a leading space matches nothing.
TEST(PostDataTest, ContentTypePrefixChoosesTheFormat) {
  enum Format { None, Json, Form, Multipart };
  struct Case {
    const char* contentType;
    Format format;
  } cases[] = {
      {"application/json", Json},
      {"application/json; charset=utf-8", Json},
      {"APPLICATION/JSON; CHARSET=UTF-8", Json},
      {"Application/Jsonp", Json},
      {"application/jso", None},
      {" application/json", None},
      {"application/x-www-form-urlencoded", Form},
      {"Application/X-WWW-Form-Urlencoded; charset=UTF-8", Form},
      {"application/x-www-form-urlencode", None},
      {"multipart/form-data; boundary=XyZ", Multipart},
      {"MULTIPART/FORM-DATA; boundary=XyZ", Multipart},
      {"multipart/mixed; boundary=XyZ", None},
      {"text/plain", None},
      {"", None},
  };
  // One body that each format reads differently: valid JSON, a form pair, and a multipart part.
  const std::string body =
      "\"--XyZ\\r\\nContent-Disposition: form-data; name=\\\"m\\\"\\r\\n\\r\\nv\\r\\n--XyZ--\"";
  // The decoded text is a complete multipart body with one part, m=v. The rows that expect no
  // format get it too: read as multipart or form it would leave a parameter, and read as JSON it
  // would throw.
  const std::string unescaped = nlohmann::json::parse(body).get<std::string>();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.contentType);
    TPOSTData data;
    const std::string_view input = c.format == Json   ? std::string_view(body)
                                   : c.format == Form ? "k=%41"sv
                                                      : std::string_view(unescaped);
    ASSERT_TRUE(data.parse(input, c.contentType));
    // Only a body taken as JSON is checked as JSON.
    TPOSTData unclosed;
    // A lone "{" is an unfinished JSON object, but to the form reader it is a piece without "="
    // and to the multipart reader a body without its boundary.
    if (c.format == Json) {
      EXPECT_THROW((void)unclosed.parse("{", c.contentType), EJSONParseError);
    } else {
      EXPECT_NO_THROW((void)unclosed.parse("{", c.contentType));
    }
    // The form input k=%41 must come out as "A", since 0x41 is that letter; a JSON body leaves
    // Params empty.
    const Pairs expected = c.format == Form        ? Pairs{{"k", "A"}}
                           : c.format == Multipart ? Pairs{{"m", "v"}}
                                                   : Pairs{};
    EXPECT_EQ(pairsOf(data), expected);
  }
}

// The body has the shape of a form, so an empty Params shows that the content type decides and not
// the look of the data.
TEST(PostDataTest, TextPlainOrUnknownTypeParsesNothingAndSucceeds) {
  TPOSTData data;
  EXPECT_TRUE(data.parse("login=ann&password=x", "text/plain"));
  EXPECT_TRUE(data.Params.empty());
}

// No route reads a JSON body, so it is only checked: valid JSON of any shape up to the nesting
// bound passes and gives no parameters; deeper nesting is refused, valid or not, before the rest
// of the body is looked at.
TEST(PostDataTest, JsonBodyIsCheckedWithinTheNestingBound) {
  const int bound = TPOSTData::kMaxJSONDepth;
  // Repeats open and close around inner: depth 2 with "[" and "]" gives [[]], and with the object
  // strings it gives {"a":{"a":0}}. The objects need the inner 0 because a key must have a value.
  const auto nested = [](int depth, std::string_view open, std::string_view inner,
                         std::string_view close) {
    std::string text;
    for (int i = 0; i < depth; ++i) text += open;
    text += inner;
    for (int i = 0; i < depth; ++i) text += close;
    return text;
  };
  // Each repeat in the mixed row opens an object and an array, so (bound + 1) / 2 + 1 repeats nest
  // at least bound + 2 levels whether the bound is even or odd.
  struct Case {
    std::string name;
    std::string body;
    bool accepted;
  } cases[] = {
      {"object", R"({"login":"ann","n":[1,2,{"x":null}]})", true},
      {"scalar", "12.5", true},
      {"arrays at the bound", nested(bound, "[", "", "]"), true},
      {"objects at the bound", nested(bound, "{\"a\":", "0", "}"), true},
      {"arrays one deeper", nested(bound + 1, "[", "", "]"), false},
      {"objects one deeper", nested(bound + 1, "{\"a\":", "0", "}"), false},
      {"mixed one deeper", nested((bound + 1) / 2 + 1, "{\"k\":[", "1", "]}"), false},
      // Not JSON either, but refused for its depth before its end is seen.
      {"a megabyte of [", std::string(1 << 20, '['), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TPOSTData data;
    // Too much depth is reported by returning false, not by throwing. That tells the megabyte of
    // "[" apart from ordinary bad JSON: had it been read to its end, it would have raised
    // EJSONParseError.
    EXPECT_EQ(data.parse(c.body, "application/json"), c.accepted);
    EXPECT_TRUE(data.Params.empty());
  }
}

TEST(PostDataTest, InvalidJsonRaisesParseError) {
  // Besides broken syntax the list holds a number too large for a double (1e999), a byte that is
  // not valid UTF-8, and a NUL inside a word. The last one needs the sv suffix, because a view
  // made from a plain literal would stop at the NUL.
  const std::string_view cases[] = {
      "", "{", "{\"a\":}", "{\"a\":1} x", "[1,]", "1e999", "\"\xFF\"", "{'a':1}", "nul\0l"sv,
  };
  for (std::string_view body : cases) {
    SCOPED_TRACE(std::string(body));
    TPOSTData data;
    EXPECT_THROW((void)data.parse(body, "application/json"), EJSONParseError);
  }
}

// Each piece between "&" signs is split at its first "=", and a piece without one is dropped. Only
// the value is decoded: n+m=1+2 gives the name "n+m" with the value "1 2", and a=b=c%3D gives
// "b=c=". In x=%C3%A9%FF the first two bytes form a valid UTF-8 character and stay, while the
// stray 0xFF becomes "?".
TEST(PostDataTest, UrlEncodedPairsDecodeValuesOnly) {
  struct Case {
    std::string body;
    Pairs expected;
  } cases[] = {
      {"login=ann&password=p%20w+x", {{"login", "ann"}, {"password", "p w x"}}},
      {"flag&a=1", {{"a", "1"}}},
      {"a%20b=1", {{"a%20b", "1"}}},
      {"=v", {{"", "v"}}},
      {"a=1&a=2", {{"a", "1"}, {"a", "2"}}},
      {"a=&b", {{"a", ""}}},
      {"&&a=1&", {{"a", "1"}}},
      {"a=b=c%3D", {{"a", "b=c="}}},
      {"x=%C3%A9%FF", {{"x", "\xC3\xA9?"}}},
      {"n+m=1+2", {{"n+m", "1 2"}}},
      {"", {}},
      // Longer than one read block, and exactly one and two blocks.
      {"a=" + std::string(3000, 'z') + "&b=2", {{"a", std::string(3000, 'z')}, {"b", "2"}}},
      {"a=" + std::string(1022, 'z'), {{"a", std::string(1022, 'z')}}},
      {"a=" + std::string(2046, 'z'), {{"a", std::string(2046, 'z')}}},
  };
  for (const auto& c : cases) {
    // Cut to 40 characters so that the rows with thousands of letters don't flood a failure
    // message.
    SCOPED_TRACE(c.body.substr(0, 40));
    TPOSTData data;
    ASSERT_TRUE(data.parse(c.body, kFormType));
    EXPECT_EQ(pairsOf(data), c.expected);
  }
}

// A form body's cost grows with its parameters (each a name and a value held apart), so their
// number is bounded: up to kMaxParams are read, one more refuses the whole body.
TEST(PostDataTest, FormBodiesHoldAtMostTheBoundOfParameters) {
  const std::size_t bound = TPOSTData::kMaxParams;
  // Every piece gets a "&" after it, the last one too; the empty piece this leaves at the end adds
  // no parameter.
  const auto form = [](std::size_t count, std::string_view piece) {
    std::string body;
    for (std::size_t i = 0; i < count; ++i) body.append(piece).append("&");
    return body;
  };
  // Each part ends with the delimiter that opens the next. After the last one only "--" and a line
  // end remain, which hold no name, so the body yields exactly count parameters.
  const auto multipart = [](std::size_t count) {
    std::string body = "--B\r\n";
    for (std::size_t i = 0; i < count; ++i) {
      body += "Content-Disposition: form-data; name=\"p\"\r\n\r\nv\r\n--B\r\n";
    }
    return body + "--\r\n";
  };
  // "=" alone is a parameter with an empty name and value, so the megabyte of "=&" holds 524288 of
  // them. Pieces without "=" are free: the row that adds bound pieces of "x" still ends with bound
  // parameters.
  struct Case {
    std::string name;
    std::string type;
    std::string body;
    bool accepted;
  } cases[] = {
      {"form at the bound", kFormType, form(bound, "a=1"), true},
      {"form one over", kFormType, form(bound + 1, "a=1"), false},
      {"pieces without = do not count", kFormType, form(bound, "a=1") + form(bound, "x"), true},
      {"a megabyte of =&", kFormType, form((1 << 20) / 2, "="), false},
      {"multipart at the bound", "multipart/form-data; boundary=B", multipart(bound), true},
      {"multipart one over", "multipart/form-data; boundary=B", multipart(bound + 1), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TPOSTData data;
    EXPECT_EQ(data.parse(c.body, c.type), c.accepted);
    if (c.accepted) {
      // What Params holds after a refusal is left unchecked.
      EXPECT_EQ(data.Params.size(), bound);
    }
  }
}

// "G" is not a hex digit, so %G1 throws while b is being read. Pairs stored earlier are not rolled
// back, and c is not reached, so a caller that catches the error still sees a=1.
TEST(PostDataTest, UrlEncodedBadEscapeRaisesAfterEarlierPairs) {
  TPOSTData data;
  EXPECT_THROW((void)data.parse("a=1&b=%G1&c=2", kFormType), EConvertError);
  EXPECT_EQ(pairsOf(data), (Pairs{{"a", "1"}}));
}

// A form as a browser posts it: two text fields and a file whose bytes hold CR, LF, NUL and
// a line that starts like a delimiter.
TEST(PostDataTest, BrowserMultipartGivesExactPartBytes) {
  const std::string b = "----WebKitFormBoundary7MA4YWxkTrZu0gW";
  // The s suffix keeps the bytes after the NUL. The content ends in CR LF and two dashes, so a
  // parser that cut at the first such sequence, without looking for the boundary itself, would
  // shorten the file.
  const std::string file = "line1\r\nline2\n\0\xFF--not the end\r\n--"s;
  const std::string body = "--" + b +
                           "\r\n"
                           "Content-Disposition: form-data; name=\"login\"\r\n"
                           "\r\n"
                           "ann\r\n"
                           "--" +
                           b +
                           "\r\n"
                           "Content-Disposition: form-data; name=\"password\"\r\n"
                           "\r\n"
                           " p\r\nw x \r\n"
                           "--" +
                           b +
                           "\r\n"
                           "Content-Disposition: form-data; name=\"upload\"; filename=\"a.txt\"\r\n"
                           "Content-Type: application/octet-stream\r\n"
                           "\r\n" +
                           file + "\r\n--" + b + "--\r\n";
  TPOSTData data;
  ASSERT_TRUE(data.parse(body, "multipart/form-data; boundary=" + b));
  // The spaces and the line break inside the password survive, and only the CR LF just before the
  // delimiter is removed. The file is stored under its field name "upload"; its file name and
  // content type leave no parameter.
  EXPECT_EQ(pairsOf(data), (Pairs{{"login", "ann"}, {"password", " p\r\nw x "}, {"upload", file}}));
}

// Builds a body from parts given as (Content-Disposition value, value), delimited by "--XyZ".
std::string multipart(const std::vector<std::pair<std::string, std::string>>& parts,
                      const std::string& epilogue = "--\r\n") {
  // No line end follows the delimiter here because each part brings its own and the epilogue
  // decides how the body closes. One part valued 1 gives "--XyZ", the header line, an empty line,
  // "1", and then "--XyZ--".
  std::string body = "--XyZ";
  for (const auto& [disposition, value] : parts) {
    body += "\r\nContent-Disposition: " + disposition + "\r\n\r\n" + value + "\r\n--XyZ";
  }
  return body + epilogue;
}

// Header name and "form-data" are matched exactly, case included. The row with filename first fits
// a search for the first name=" in the line, since filename=" ends in the same characters. A part
// that gets no name is skipped without stopping the parse.
TEST(PostDataTest, MultipartPartsAreNamedOnlyByExactFormDataDisposition) {
  struct Case {
    const char* what;
    std::string body;
    Pairs expected;
  } cases[] = {
      {"a part without a name is dropped, its neighbours kept",
       multipart({{"form-data; name=\"a\"", "1"},
                  {"form-data", "2"},
                  {"form-data; id=\"c\"", "3"},
                  {"form-data; name=\"d\"", "4"}}),
       {{"a", "1"}, {"d", "4"}}},
      {"Form-Data is not recognised",
       multipart({{"Form-Data; name=\"a\"", "1"}, {"form-data; name=\"b\"", "2"}}),
       {{"b", "2"}}},
      {"a space before the semicolon is part of the value",
       multipart({{"form-data ; name=\"a\"", "1"}}),
       {}},
      {"filename= before name= gives the file name",
       multipart({{"form-data; filename=\"pic.png\"; name=\"avatar\"", "data"}}),
       {{"pic.png", "data"}}},
      {"an empty quoted name is no name", multipart({{"form-data; name=\"\"", "1"}}), {}},
      {"an unclosed quote runs to the end of the line",
       multipart({{"form-data; name=\"a b", "1"}}),
       {{"a b", "1"}}},
      {"duplicate names stay in order",
       multipart({{"form-data; name=\"a\"", "1"}, {"form-data; name=\"a\"", "2"}}),
       {{"a", "1"}, {"a", "2"}}},
      {"empty values are stored",
       multipart({{"form-data; name=\"a\"", ""}, {"form-data; name=\"b\"", "\r\n"}}),
       {{"a", ""}, {"b", "\r\n"}}},
      {"a lower-case header name matches nothing",
       "--XyZ\r\ncontent-disposition: form-data; name=\"a\"\r\n\r\n1\r\n--XyZ--\r\n",
       {}},
      {"the last Content-Disposition line names the part",
       "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\nContent-Disposition: form-data; "
       "name=\"b\"\r\nX-Other\r\n\r\n1\r\n--XyZ--\r\n",
       {{"b", "1"}}},
      {"CR and LF before the first part's headers are skipped",
       "preamble --XyZ\r\n\n\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n--XyZ--",
       {{"a", "1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TPOSTData data;
    ASSERT_TRUE(data.parse(c.body, "multipart/form-data; boundary=XyZ"));
    EXPECT_EQ(pairsOf(data), c.expected);
  }
}

// Bodies and boundaries that do not have the expected shape end the parse with the parts read
// so far; none of them may fault or loop.
TEST(PostDataTest, MalformedMultipartEndsWithWhatWasStored) {
  // Ends after the value's CR LF without a closing delimiter, so each row decides what follows it.
  const std::string partA = "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n";
  // Opens with the delimiter that completes partA, so a is stored even when part b never ends.
  const std::string headerB = "--XyZ\r\nContent-Disposition: form-data; name=\"b\"\r\n\r\n";
  // A value ends at the last CR before the next boundary, and reading resumes 4 bytes plus the
  // boundary's length after that CR, the 4 being CR, LF and two dashes. In the row with
  // "v\rXyZ\r\nX" that is 7 bytes, CR through the second X, so the next header is read from its
  // first letter. With LF-only line ends there is no CR to end a header line, and nothing is
  // stored.
  struct Case {
    const char* what;
    std::string contentType;
    std::string body;
    Pairs expected;
  } cases[] = {
      {"no boundary parameter", "multipart/form-data", partA + "--XyZ--", {}},
      {"empty boundary", "multipart/form-data; boundary=", partA + "--XyZ--", {}},
      {"quoted boundary keeps its quotes",
       "multipart/form-data; boundary=\"XyZ\"",
       partA + "--XyZ--",
       {}},
      {"boundary parameter in another case",
       "multipart/form-data; Boundary=XyZ",
       partA + "--XyZ--",
       {}},
      {"boundary does not occur", "multipart/form-data; boundary=Other", partA + "--XyZ--", {}},
      {"body ends right after the first boundary",
       "multipart/form-data; boundary=XyZ",
       "--XyZ",
       {}},
      {"only line ends after the first boundary",
       "multipart/form-data; boundary=XyZ",
       "--XyZ\r\n\r\n",
       {}},
      {"empty body", "multipart/form-data; boundary=XyZ", "", {}},
      {"headers run to the end",
       "multipart/form-data; boundary=XyZ",
       partA + "--XyZ\r\nContent-Disposition: form-data; name=\"b\"",
       {{"a", "1"}}},
      {"no boundary after the last part",
       "multipart/form-data; boundary=XyZ",
       partA + headerB + "2\r\n",
       {{"a", "1"}}},
      {"boundary without a CR before it",
       "multipart/form-data; boundary=XyZ",
       partA + headerB + "2\n--XyZ--\r\n",
       {{"a", "1"}}},
      {"boundary at the start of the rest",
       "multipart/form-data; boundary=XyZ",
       "XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nXyZ--",
       {}},
      {"CR too close to the end for the delimiter",
       "multipart/form-data; boundary=XyZ",
       "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nv\rXyZ",
       {{"a", "v"}}},
      {"the rest resumes 4 + boundary bytes after the CR, wherever the boundary was",
       "multipart/form-data; boundary=XyZ",
       "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nv\rXyZ\r\nX"
       "Content-Disposition: form-data; name=\"b\"\r\n\r\n2\r\n--XyZ--",
       {{"a", "v"}, {"b", "2"}}},
      {"LF-only line ends swallow the part",
       "multipart/form-data; boundary=XyZ",
       "--XyZ\nContent-Disposition: form-data; name=\"a\"\n\nv\n--XyZ--\n",
       {}},
      {"text after the closing delimiter",
       "multipart/form-data; boundary=XyZ",
       multipart({{"form-data; name=\"a\"", "1"}}, "--\r\n\r\nepilogue\r\nmore"),
       {{"a", "1"}}},
      {"a delimiter-like epilogue part has no name",
       "multipart/form-data; boundary=XyZ",
       multipart({{"form-data; name=\"a\"", "1"}}, "--\r\n\r\nx\r\n--XyZ\r\ntail"),
       {{"a", "1"}}},
      {"single-byte boundary",
       "multipart/form-data; boundary=-",
       "--\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n---\r\n",
       {{"a", "1"}}},
      {"boundary made of line ends",
       "multipart/form-data; boundary=\r\n",
       partA + "\r\n\r\n\r\n",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TPOSTData data;
    // Malformed multipart input is not an error to the caller: parse returns true even when it
    // stored nothing.
    ASSERT_TRUE(data.parse(c.body, c.contentType));
    EXPECT_EQ(pairsOf(data), c.expected);
  }
}

// Random bodies drawn from the pieces the parser looks for: every parse must end, succeed, and
// only store names and values that occur in the body. Under the sanitizers this also checks
// every index computation.
TEST(PostDataTest, MultipartSurvivesArbitraryPieces) {
  // Some pieces are parts of others, such as "X" and "XyZ", to produce near misses as well as
  // matches. The NUL needs the s suffix, since a plain "\0" would become an empty string.
  const std::string pieces[] = {
      "\r",   "\n",        "\r\n", "-",        "--",      "XyZ", "X", "Content-Disposition",
      ": ",   "form-data", ";",    " name=\"", "name=\"", "\"",  "a", "\0"s,
      "\xFF",
  };
  // CR and the quote double as characters the parser itself looks for, and "X" and "Xy" also match
  // inside "XyZ".
  const std::string boundaries[] = {"XyZ", "X", "-", "\r", "\"", "Xy"};
  // The fixed seed and the plain modulo give the same bodies on each run, so the round number in a
  // failure message is enough to find the body again.
  std::mt19937 random(20240601);
  for (int round = 0; round < 20000; ++round) {
    std::string body;
    const int count = static_cast<int>(random() % 40);
    for (int i = 0; i < count; ++i) body += pieces[random() % std::size(pieces)];
    const std::string& boundary = boundaries[random() % std::size(boundaries)];
    TPOSTData data;
    ASSERT_TRUE(data.parse(body, "multipart/form-data; boundary=" + boundary)) << round;
    for (const auto& p : data.Params) {
      // An empty quoted name counts as no name, so a stored multipart name has at least one
      // character.
      ASSERT_FALSE(p.Name.empty()) << round;
      ASSERT_NE(body.find(p.Name), std::string::npos) << round;
      // Values are copied and not decoded, so each must occur in the body as one unbroken run; an
      // empty value is found trivially.
      ASSERT_NE(body.find(p.Value), std::string::npos) << round;
    }
  }
}

// The helper returns the text before the first CR and removes it from its argument, together with
// the CR and one LF directly behind it. For "a\r\r\n" it returns "a" and leaves "\r\n", because
// the byte after the first CR is not LF. Without a CR the whole text is the line and nothing
// remains.
TEST(PostDataTest, ReadLineCutsAtCROnly) {
  struct Case {
    std::string rest, line, after;
  } cases[] = {
      {"abc\r\ndef", "abc", "def"},
      {"abc\rdef", "abc", "def"},
      {"abc\ndef", "abc\ndef", ""},
      {"\r\n\r\nx", "", "\r\nx"},
      {"a\r\r\n", "a", "\r\n"},
      {"a\n\r", "a\n", ""},
      {"abc", "abc", ""},
      {"", "", ""},
      {"\n", "\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rest);
    // readLine shortens the string it is given, so it works on a copy and the remainder is checked
    // afterwards.
    std::string rest = c.rest;
    EXPECT_EQ(TPOSTData::readLine(rest), c.line);
    EXPECT_EQ(rest, c.after);
  }
}

TEST(PostDataTest, ReadAllTextReturnsTheRestFromAnyPosition) {
  // The sizes sit on and next to multiples of 1024, where reading in blocks could lose or repeat a
  // byte.
  for (std::size_t size : {0u, 1u, 1023u, 1024u, 1025u, 2048u, 5000u}) {
    std::string body(size, '\0');
    // The letters repeat every 26 bytes, which does not divide 1024, so a skipped or doubled block
    // would show as shifted text.
    for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>('a' + i % 26);
    for (std::size_t start : {std::size_t{0}, std::size_t{1}, size}) {
      // Only size 0 with start 1 is skipped; substr would throw for a start past the end. Starting
      // exactly at the end is valid and must give an empty text.
      if (start > size) continue;
      SCOPED_TRACE(std::to_string(size) + " from " + std::to_string(start));
      std::size_t pos = start;
      EXPECT_EQ(TPOSTData::readAllText(body, pos), body.substr(start));
      // The position is passed in and moved on by the call, and it must finish at the end of the
      // body.
      EXPECT_EQ(pos, size);
    }
  }
}

}  // namespace
}  // namespace tilara
