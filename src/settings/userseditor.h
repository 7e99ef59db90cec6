// Changes to the text of config/users.json that touch only the entry they concern: comment
// lines, blank lines, other members and every other entry keep their bytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "settings/db_users.h"

namespace tilara {

class TUsersFileEditor {
 public:
  // Takes the file's whole content. Throws EJSONParseError or EConvertError, naming `fileName`,
  // when the server would not load it, or when it has no `Users` array to edit.
  TUsersFileEditor(std::string fileName, std::string content);

  // The users as the server would load them from the current text.
  [[nodiscard]] const std::vector<TUserDBRec>& users() const { return users_.Entries; }
  // The entry that decides a login with `login` (the first one with it), or -1.
  [[nodiscard]] int indexOfLogin(const std::string& login) const;

  // Appends an entry with the four members, in the layout of the entry before it.
  void add(const TUserDBRec& user);
  // Sets member `key` (UID, Login, Password or DisplayName) of entry `index` to `value`,
  // adding the member when the entry lacks it.
  void setMember(std::size_t index, std::string_view key, const std::string& value);
  // Removes entry `index` with its separating comma; comment lines inside or around it stay.
  void remove(std::size_t index);

  [[nodiscard]] const std::string& text() const { return text_; }

 private:
  struct Span {
    std::size_t begin = 0;
    std::size_t end = 0;  // one past the last byte
  };
  struct Member {
    std::string key;
    Span value;
  };
  struct Element {
    Span span;
    std::vector<Member> members;  // for an object, in text order
  };
  struct Layout {
    Span users;  // the array, '[' to ']' inclusive
    std::vector<Element> elements;
  };

  // Re-reads the users and the layout from text_; throws as the constructor does.
  void parse();
  [[nodiscard]] Layout scan() const;
  // Replaces text_ with `text` after checking that it still loads (an internal fault otherwise).
  void commit(std::string text);

  std::string fileName_;
  std::string text_;
  TUserDB users_;
  Layout layout_;
};

}  // namespace tilara
