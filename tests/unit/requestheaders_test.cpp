/*
 * Checks how raw header lines become two ordered lists of names and values, Items for the headers
 * and Cookies for what the Cookie lines hold, and how single entries are looked up in them. The
 * tables feed whole lines to loadFromLines or one cookie value to parseCookies, and pairsOf
 * reduces the resulting records to plain pairs so that a list is compared as a whole. The lookups
 * getHeader and getCookie search what an earlier load has stored, so their test loads first.
 */
#include "http/requestheaders_class.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace tilara {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

Pairs pairsOf(const std::vector<TRequestHeaderRec>& recs) {
  Pairs out;
  for (const auto& r : recs) out.emplace_back(r.Name, r.Value);
  return out;
}

// A line without ": " makes the load return false, yet what came before it stays: after "Host: x"
// and "Content-Type:text/plain", Items holds Host alone. The separator is one colon and one space,
// so of the three spaces after "X-Note:" two remain in the value.
TEST(RequestHeadersTest, LoadFromLinesStoresHeadersAndSplitsCookies) {
  struct Case {
    const char* what;
    std::vector<std::string> lines;
    bool result;
    Pairs items, cookies;
  } cases[] = {
      {"a browser's block",
       {"Host: 10.0.0.5:8443", "Content-Type: text/plain", "Cookie: session=abc"},
       true,
       {{"Host", "10.0.0.5:8443"}, {"Content-Type", "text/plain"}, {"Cookie", "session=abc"}},
       {{"session", "abc"}}},
      {"no lines", {}, true, {}, {}},
      {"lower-case and mixed-case cookie headers are split",
       {"cookie: a=1", "CoOkIe: b=2"},
       true,
       {{"cookie", "a=1"}, {"CoOkIe", "b=2"}},
       {{"a", "1"}, {"b", "2"}}},
      {"a colon without a space stops the loading, cookies after it included",
       {"Host: x", "Content-Type:text/plain", "Cookie: session=abc", "Accept: */*"},
       false,
       {{"Host", "x"}},
       {}},
      {"an empty line stops the loading",
       {"Host: x", "", "Cookie: s=1"},
       false,
       {{"Host", "x"}},
       {}},
      {"a space before the colon stays in the name, so no cookies",
       {"Cookie : session=abc"},
       true,
       {{"Cookie ", "session=abc"}},
       {}},
      {"only the first \": \" separates; further spaces belong to the value",
       {"X-Note:   two  spaces  ", "A: b: c", "Empty: "},
       true,
       {{"X-Note", "  two  spaces  "}, {"A", "b: c"}, {"Empty", ""}},
       {}},
      {"duplicate header names all stay", {"A: 1", "a: 2"}, true, {{"A", "1"}, {"a", "2"}}, {}},
      {"two Cookie lines keep line order",
       {"Cookie: x=1; y=2", "Accept: */*", "Cookie: z=3"},
       true,
       {{"Cookie", "x=1; y=2"}, {"Accept", "*/*"}, {"Cookie", "z=3"}},
       {{"x", "1"}, {"y", "2"}, {"z", "3"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TRequestHeaders h;
    EXPECT_EQ(h.loadFromLines(c.lines), c.result);
    EXPECT_EQ(pairsOf(h.Items), c.items);
    EXPECT_EQ(pairsOf(h.Cookies), c.cookies);
  }
}

// The value is cut at each "; " and each part at its first "=". "junk; a=1; ; =v" gives four
// parts: "junk" and the empty one have no "=" and are skipped, while "=v" is kept with an empty
// name.
TEST(RequestHeadersTest, ParseCookiesSplitsAtSemicolonSpaceOnly) {
  struct Case {
    const char* value;
    Pairs cookies;
  } cases[] = {
      {"a=1;b=2", {{"a", "1;b=2"}}},
      {"x=1; session=abc; session=def", {{"x", "1"}, {"session", "abc"}, {"session", "def"}}},
      {"session=", {{"session", ""}}},
      {"a=b=c", {{"a", "b=c"}}},
      {"junk; a=1; ; =v", {{"a", "1"}, {"", "v"}}},
      {"a=1; ", {{"a", "1"}}},
      {"a= spaced value ; b=2", {{"a", " spaced value "}, {"b", "2"}}},
      {"; ; ", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    TRequestHeaders h;
    h.parseCookies(c.value);
    EXPECT_EQ(pairsOf(h.Cookies), c.cookies);
  }
}

// A second load replaces both lists instead of adding to them, so one object can serve several
// requests in turn.
TEST(RequestHeadersTest, EveryLoadStartsFromEmptyLists) {
  TRequestHeaders h;
  ASSERT_TRUE(h.loadFromLines({"Cookie: old=1", "X-Old: 1"}));
  ASSERT_TRUE(h.loadFromLines({"Cookie: new=2"}));
  EXPECT_EQ(pairsOf(h.Items), (Pairs{{"Cookie", "new=2"}}));
  EXPECT_EQ(pairsOf(h.Cookies), (Pairs{{"new", "2"}}));
  h.clear();
  EXPECT_TRUE(h.Items.empty());
  EXPECT_TRUE(h.Cookies.empty());
}

// With repeated names the first one in line order wins: "application/json" over "text/plain", and
// "abc" over "def".
TEST(RequestHeadersTest, GetHeaderFoldsLetterCaseAndGetCookieDoesNot) {
  TRequestHeaders h;
  ASSERT_TRUE(h.loadFromLines({"content-TYPE: application/json", "Content-Type: text/plain",
                               "Cookie: session=abc; Session=XYZ; session=def; empty="}));
  struct Case {
    const char* name;
    bool cookie;
    bool found;
    const char* value;
  } cases[] = {
      {"Content-Type", false, true, "application/json"},
      {"CONTENT-type", false, true, "application/json"},
      {"cookie", false, true, "session=abc; Session=XYZ; session=def; empty="},
      {"Content-Type ", false, false, nullptr},
      {"Accept", false, false, nullptr},
      {"session", true, true, "abc"},
      {"Session", true, true, "XYZ"},
      {"SESSION", true, false, nullptr},
      {"empty", true, true, ""},
      {"Cookie", true, false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.cookie ? " (cookie)" : " (header)"));
    // A lookup that finds nothing must leave the caller's string alone. The return value is what
    // tells a cookie with an empty value from one that is absent.
    std::string out = "untouched";
    const bool found = c.cookie ? h.getCookie(c.name, out) : h.getHeader(c.name, out);
    EXPECT_EQ(found, c.found);
    EXPECT_EQ(out, c.found ? c.value : "untouched");
  }
}

}  // namespace
}  // namespace tilara
