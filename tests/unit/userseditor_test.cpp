/*
 * Checks that editing a user list changes only the bytes the edit needs. Tests build a
 * TUsersFileEditor from a file name and a literal text, apply add, remove or setMember, and
 * compare what the editor then shows: text() for the bytes and users() for the records. The two
 * larger literals differ in line ends, key order and entry layout, so writing the whole list out
 * afresh in one fixed layout would fail the comparisons. Texts without a list to edit must already
 * be refused by the constructor.
 */
#include "settings/userseditor.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "platform/errors.h"

namespace tilara {
namespace {

// The layout that `init` writes: a comment, multi-line entries with sorted keys.
const char* const kMultiLine = R"(// Учётные записи.
{
// the list
  "Users": [
    {
      "DisplayName": "Анна",
      "Login": "anna",
      "Password": "pw-anna",
      "UID": "anna"
    },
// Борис — бухгалтерия

    {
      "DisplayName": "Борис",
      "Login": "boris",
      "Password": "pw-boris",
      "UID": "boris"
    },
    {
      "DisplayName": "Вера",
      "Login": "vera",
      "Password": "pw-vera",
      "UID": "vera"
    }
  ],
  "Other": {"kept": [1, 2, "]"]}
}
)";

// The counterpart of kMultiLine: CR LF line ends, one entry per line, keys in the order UID,
// Login, Password, DisplayName, and the list and the outer object closed on one line. An editor
// that assumed LF or a line per member would fail on it.
const char* const kOneLine =
    "{\"Users\": [\r\n"
    "  {\"UID\": \"a\", \"Login\": \"ann\", \"Password\": \"x\", \"DisplayName\": \"A\"},\r\n"
    "//c\r\n"
    "  {\"UID\": \"b\", \"Login\": \"bob\", \"Password\": \"y\", \"DisplayName\": \"B\"}\r\n"
    "]}\r\n";

// The display name holds quotes and Cyrillic letters, so each added user also checks that quotes
// are escaped in the text, that other letters stay as they are, and that users() gives the plain
// name back.
TUserDBRec user(const std::string& uid, const std::string& login) {
  return {uid, login, "hash-" + login, "Имя \"" + login + "\"", 0};
}

// Text that does not parse to an object is a parse error, while an object whose "Users" is absent
// or has the wrong shape is a conversion error. A null UID belongs to the second kind, as the text
// itself is valid JSON.
TEST(UsersFileEditorTest, RefusesWhatTheServerWouldNotLoad) {
  struct Case {
    const char* text;
    bool parseError;  // else a conversion error
  } cases[] = {
      {"{\n", true},
      {"// only a comment\n", true},
      {"[1, 2]\n", true},
      {"{\"Users\": {}}\n", false},
      {"{\"Users\": [1]}\n", false},
      {"{\"Users\": [{\"UID\": null}]}\n", false},
      {"{\"Other\": 1}\n", false},  // loads, but there is no list to edit
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    if (c.parseError) {
      EXPECT_THROW(TUsersFileEditor("users.json", c.text), EJSONParseError);
    } else {
      EXPECT_THROW(TUsersFileEditor("users.json", c.text), EConvertError);
    }
  }
}

// What an edit changed: the bytes before the first difference and after the last are shared.
struct Change {
  // For a diff of a and b, before + removed + after gives a, and before + added + after gives b.
  std::string before, removed, added, after;
};
// Takes the longest common start first and then the longest common end of what is left. For a pure
// insertion the whole rest of the old text counts as the common end, so `removed` is empty and
// `added` is exactly the inserted text.
Change diff(const std::string& a, const std::string& b) {
  std::size_t head = 0;
  while (head < a.size() && head < b.size() && a[head] == b[head]) ++head;
  std::size_t tail = 0;
  // Both bounds subtract `head` so that the common end cannot overlap the common start. For "aa"
  // and "aaa" head is 2 and tail stays 0, which gives "a" as added; without the bound, size - head
  // - tail would wrap below zero.
  while (tail < a.size() - head && tail < b.size() - head &&
         a[a.size() - 1 - tail] == b[b.size() - 1 - tail]) {
    ++tail;
  }
  return {a.substr(0, head), a.substr(head, a.size() - head - tail),
          b.substr(head, b.size() - head - tail), a.substr(a.size() - tail)};
}

TEST(UsersFileEditorTest, AddAppendsInTheLayoutOfTheLastEntryAndTouchesNothingElse) {
  TUsersFileEditor editor("users.json", kMultiLine);
  ASSERT_EQ(editor.users().size(), 3u);
  editor.add(user("g1", "gleb"));
  const Change change = diff(kMultiLine, editor.text());
  EXPECT_EQ(change.removed, "");
  // The indentation and the line per member come from the last entry, but the keys keep the
  // editor's own order and are not sorted like those around them. The comma comes first because it
  // follows the closing brace of the previous entry.
  EXPECT_EQ(change.added,
            ",\n"
            "    {\n"
            "      \"UID\": \"g1\",\n"
            "      \"Login\": \"gleb\",\n"
            "      \"Password\": \"hash-gleb\",\n"
            "      \"DisplayName\": \"Имя \\\"gleb\\\"\"\n"
            "    }");
  ASSERT_EQ(editor.users().size(), 4u);
  EXPECT_EQ(editor.users()[3].DisplayName, "Имя \"gleb\"");
  EXPECT_EQ(editor.indexOfLogin("gleb"), 3);

  TUsersFileEditor oneLine("users.json", kOneLine);
  oneLine.add(user("c", "cat"));
  // Here the new entry stays on one line, and its separator takes over the CR LF of the file.
  EXPECT_EQ(diff(kOneLine, oneLine.text()).added,
            ",\r\n  {\"UID\": \"c\", \"Login\": \"cat\", \"Password\": \"hash-cat\", "
            "\"DisplayName\": \"Имя \\\"cat\\\"\"}");

  // With no entry to copy the layout from, the new one goes on a line of its own, indented by four
  // blanks, whether the brackets stood together or on two lines.
  for (const char* empty : {"{\n  \"Users\": []\n}\n", "{\n  \"Users\": [\n  ]\n}\n"}) {
    SCOPED_TRACE(empty);
    TUsersFileEditor first("users.json", empty);
    first.add(user("d", "dan"));
    ASSERT_EQ(first.users().size(), 1u);
    EXPECT_EQ(first.users()[0].Login, "dan");
    EXPECT_NE(first.text().find("\n    {\"UID\": \"d\""), std::string::npos) << first.text();
  }
}

// The first, the middle and the last entry are each removed from a fresh editor, because the
// position decides which neighbouring comma can go. The comment line before boris must outlive
// even the removal of boris.
TEST(UsersFileEditorTest, RemoveTakesTheEntryAndOneCommaAndKeepsEveryCommentLine) {
  struct Case {
    std::size_t index;
    std::vector<std::string> left;
  } cases[] = {{0, {"boris", "vera"}}, {1, {"anna", "vera"}}, {2, {"anna", "boris"}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.index);
    TUsersFileEditor editor("users.json", kMultiLine);
    editor.remove(c.index);
    ASSERT_EQ(editor.users().size(), 2u);
    EXPECT_EQ(editor.users()[0].Login, c.left[0]);
    EXPECT_EQ(editor.users()[1].Login, c.left[1]);
    for (const char* kept : {"// Учётные записи.\n{\n// the list\n", "// Борис — бухгалтерия\n",
                             "  \"Other\": {\"kept\": [1, 2, \"]\"]}\n}\n"}) {
      EXPECT_NE(editor.text().find(kept), std::string::npos) << editor.text();
    }
    // No line is left holding only blanks where the entry was.
    EXPECT_EQ(editor.text().find("\n    \n"), std::string::npos) << editor.text();
  }

  // The last entry: the comma before it goes, the line holding the entry before keeps its brace.
  TUsersFileEditor last("users.json", kMultiLine);
  last.remove(2);
  EXPECT_NE(last.text().find("      \"UID\": \"boris\"\n    }\n  ],"), std::string::npos)
      << last.text();

  TUsersFileEditor oneLine("users.json", kOneLine);
  oneLine.remove(0);
  EXPECT_EQ(
      oneLine.text(),
      "{\"Users\": [\r\n//c\r\n"
      "  {\"UID\": \"b\", \"Login\": \"bob\", \"Password\": \"y\", \"DisplayName\": \"B\"}\r\n"
      "]}\r\n");
  // Indexes shift after a removal, so 0 now means bob. As the only entry he has no comma to take
  // with him, and the comment line stays in the empty list.
  oneLine.remove(0);
  EXPECT_TRUE(oneLine.users().empty());
  EXPECT_EQ(oneLine.text(), "{\"Users\": [\r\n//c\r\n]}\r\n");
}

TEST(UsersFileEditorTest, SetMemberReplacesOnlyTheValueOrAddsAMissingMember) {
  TUsersFileEditor editor("users.json", kMultiLine);
  editor.setMember(1, "Password", "$argon2id$new");
  std::string expected = kMultiLine;
  // 8 is the length of "pw-boris". Comparing the whole text proves that no other byte moved,
  // although the new value is longer.
  expected.replace(expected.find("pw-boris"), 8, "$argon2id$new");
  EXPECT_EQ(editor.text(), expected);
  EXPECT_EQ(editor.users()[1].Password, "$argon2id$new");
  EXPECT_EQ(editor.users()[0].Password, "pw-anna");

  // A member that appears twice: the loader takes the last one, so that one changes.
  TUsersFileEditor twice("users.json",
                         "{\"Users\": [{\"UID\": \"u\", \"Login\": \"x\", \"DisplayName\": \"1\", "
                         "\"DisplayName\": \"2\"}]}\n");
  twice.setMember(0, "DisplayName", "три");
  EXPECT_EQ(twice.users()[0].DisplayName, "три");
  // The earlier duplicate keeps its old value.
  EXPECT_NE(twice.text().find("\"DisplayName\": \"1\""), std::string::npos);

  // The first entry needs a comma before the new member, and the empty second one must get none.
  TUsersFileEditor missing("users.json", "{\"Users\": [{\"UID\": \"u\", \"Login\": \"x\"}, {}]}\n");
  missing.setMember(0, "DisplayName", "Икс");
  missing.setMember(1, "Login", "y");
  EXPECT_EQ(missing.text(),
            "{\"Users\": [{\"UID\": \"u\", \"Login\": \"x\", \"DisplayName\": \"Икс\"}, "
            "{\"Login\": \"y\"}]}\n");
}

}  // namespace
}  // namespace tilara
