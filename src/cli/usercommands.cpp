// The account commands. Every change goes through TUsersFileEditor, so the file keeps its
// comments and its other entries byte for byte, and is written by a durable replace (temporary
// file of mode 0600, flushed, renamed, folder flushed). Commands that close sessions hold the
// server lock of the folder while they work, so no server runs meanwhile and writes its own copy
// of the session file back.
#include "cli/usercommands.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <optional>
#include <stdexcept>

#include "cli/adminfiles.h"
#include "cli/terminal.h"
#include "platform/errors.h"
#include "platform/fileio.h"
#include "platform/folderlock.h"
#include "platform/platform.h"
#include "settings/passwords.h"
#include "settings/userseditor.h"
#include "storage/db_sessions.h"

namespace tilara {
namespace {

// A refusal with a message for the administrator; nothing has been changed.
struct Refusal : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// One parsed command line. An absent `name` differs from an empty one: add falls back to the login
// only when --name was not given.
struct Options {
  std::string action;
  std::string login;
  std::optional<std::string> name;
  bool signOut = false;
};

// Sorts the arguments first, so options may stand before, between or after the words, and then
// checks them against the action. An unknown action with one login passes and is refused by
// userCommand. Each std::invalid_argument thrown here becomes exit code 2.
Options parseOptions(const std::vector<std::string>& args) {
  Options options;
  std::vector<std::string> words;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--name") {
      if (i + 1 == args.size()) throw std::invalid_argument("после --name нужно имя");
      // Takes the next argument whatever it looks like, and the increment keeps the loop from
      // reading it again as an option or a word.
      options.name = args[++i];
    } else if (arg.starts_with("--name=")) {
      // 7 is the length of "--name=". With nothing after it the name is empty, which checkText
      // refuses later.
      options.name = arg.substr(7);
    } else if (arg == "--sign-out") {
      options.signOut = true;
    } else if (arg.starts_with("--")) {
      throw std::invalid_argument("неизвестный параметр " + arg);
    } else {
      words.push_back(arg);
    }
  }
  if (words.empty()) throw std::invalid_argument("не указано действие");
  options.action = words[0];
  const bool list = options.action == "list";
  // The action itself counts: "list" is one word, "add ivan" is two.
  if (words.size() != (list ? 1u : 2u)) {
    throw std::invalid_argument(list ? "у list нет аргументов" : "нужен ровно один логин");
  }
  if (!list) options.login = words[1];
  const bool takesName = options.action == "add" || options.action == "rename";
  if (options.name && !takesName) throw std::invalid_argument("--name только для add и rename");
  if (options.action == "rename" && !options.name) throw std::invalid_argument("нужен --name");
  if (options.signOut && options.action != "passwd") {
    throw std::invalid_argument("--sign-out только для passwd");
  }
  return options;
}

// Text that can stand in the file and in a login form: UTF-8 without control characters and
// without blanks at either end (which nobody would see when typing it).
void checkText(const std::string& text, const char* what) {
  // Must come first, since front() and back() below need a text that is not empty.
  if (text.empty()) throw Refusal(std::string(what) + " не может быть пустым");
  // The dump is made only for its check: the library throws when a string is not valid UTF-8.
  try {
    (void)nlohmann::json(text).dump();
  } catch (const nlohmann::json::exception&) {
    throw Refusal(std::string(what) + " не в кодировке UTF-8");
  }
  // The cast matters where char is signed: the first byte of "И", 0xD0, would be -48 there and
  // pass for a control character.
  if (std::any_of(text.begin(), text.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) {
    throw Refusal(std::string(what) + " содержит управляющие символы");
  }
  if (text.front() == ' ' || text.back() == ' ') {
    throw Refusal(std::string(what) + " начинается или кончается пробелом");
  }
}

// The new password: typed twice on a terminal, one line from a pipe; an empty answer makes one.
// Returns the password and whether it was generated.
std::pair<std::string, bool> askPassword() {
  std::string password = readSecretLine("Новый пароль (Enter — создать случайный): ");
  // End of input also gives an empty line, so a command run without any input gets a random
  // password as well.
  if (password.empty()) return {randomPassword(), true};
  // Only a person at a terminal is asked to repeat; a pipe needs to supply just one line.
  if (stdinIsTerminal() && readSecretLine("Повторите пароль: ") != password) {
    throw Refusal("пароли не совпадают; ничего не изменено");
  }
  return {password, false};
}

// Loads config/users.json when constructed and takes changes in memory through editor(). Nothing
// reaches the disk until save(), so a refusal before it leaves the file as it was.
class UsersFile {
 public:
  explicit UsersFile(const std::string& baseDir)
      : path_(joinPath(baseDir, "config/users.json")), editor_(path_, read(path_)) {}

  TUsersFileEditor& editor() { return editor_; }

  // Turns the editor's negative "not found" into a refusal. The index stays usable only while no
  // entry is added or removed.
  std::size_t indexOf(const std::string& login) const {
    const int index = editor_.indexOfLogin(login);
    if (index < 0) throw Refusal("нет учётной записи с логином \"" + login + "\"");
    return static_cast<std::size_t>(index);
  }

  void save() { replaceAdminFile(path_, editor_.text(), /*publicFile=*/false); }

  const std::string& path() const { return path_; }

 private:
  static std::string read(const std::string& path) {
    auto content = readWholeFile(path);
    if (!content) throw Refusal("нет файла " + path + "; сначала выполните tilara-server init");
    // The move is written out because `*content` is not a local variable by name, and a plain
    // return would copy the text.
    return std::move(*content);
  }

  // Must stay declared before `editor_`: members are initialised in this order, and the editor's
  // initialiser reads the path.
  std::string path_;
  TUsersFileEditor editor_;
};

// Whether a server holds the folder now. A server creates database/ before it takes the lock,
// so without that folder none runs.
bool serverRuns(const std::string& baseDir) {
  if (!isFolder(joinPath(baseDir, "database"))) return false;
  // Tries the lock and drops it at the end of the expression, so the answer holds only for that
  // moment. It serves to word a message, not to protect a change.
  return !TFolderLock::tryAcquire(serverLockPath(baseDir)).has_value();
}

void reportWhenEffective(const std::string& baseDir, std::ostream& out) {
  if (serverRuns(baseDir)) {
    out << "Сервер сейчас запущен: изменение вступит в силу после его перезапуска.\n";
  } else {
    out << "Изменение вступит в силу при следующем запуске сервера.\n";
  }
}

// Holds the folder's server lock for a command that rewrites the session file.
class SessionEdit {
 public:
  explicit SessionEdit(const std::string& baseDir) : baseDir_(baseDir) {
    if (!isFolder(joinPath(baseDir, "database"))) return;  // no sessions yet
    lock_ = TFolderLock::tryAcquire(serverLockPath(baseDir));
    if (!lock_) {
      throw Refusal(
          "сервер запущен из этой папки и записал бы свою копию сеансов поверх изменения. "
          "Остановите его (например, systemctl stop tilara) и повторите команду; ничего не "
          "изменено");
    }
    // Read only under the lock, so no server can change the file between this load and the save in
    // closeSessionsOf.
    sessions_.load(baseDir);
  }

  // Closes every open session of `uid` (as the store keeps it: its first 32 bytes).
  int closeSessionsOf(const std::string& uid) {
    // Both sides are compared in the stored length: a UID of 40 bytes matches by its first 32.
    const std::string stored = uid.substr(0, 32);
    int closed = 0;
    for (auto& rec : sessions_.Items) {
      const std::string recUID(rec.UID, std::min<std::size_t>(rec.UIDLength, 32));
      // Records that are already closed are neither touched nor counted. A closed one stays in the
      // list with Active at 0.
      if (rec.Active != 0 && recUID == stored) {
        rec.Active = 0;
        ++closed;
      }
    }
    if (closed > 0) {
      const std::string path = joinPath(baseDir_, "database/sessions");
      // Noted before the save and put back after it, so that a command run from another account,
      // such as root, does not leave the file owned by that account.
      const auto before = ownerOf(path);
      sessions_.save();
      restoreOwner(path, before);
    }
    return closed;
  }

 private:
  std::string baseDir_;
  // Held as long as this object lives, thus from before the load until the command returns.
  std::optional<TFolderLock> lock_;
  TSessionsDB sessions_;
};

// Draws again until no account in the file has the same UID. Sessions are matched to accounts by
// UID, so a duplicate would mix two people's sessions.
std::string newUID(const TUsersFileEditor& editor) {
  for (;;) {
    std::string uid = randomHexID();
    const auto& users = editor.users();
    if (std::none_of(users.begin(), users.end(), [&](const TUserDBRec& u) { return u.UID == uid; }))
      return uid;
  }
}

int add(const std::string& baseDir, const Options& options, std::ostream& out) {
  UsersFile file(baseDir);
  checkText(options.login, "логин");
  const std::string name = options.name.value_or(options.login);
  checkText(name, "имя");
  if (file.editor().indexOfLogin(options.login) >= 0) {
    throw Refusal("логин \"" + options.login + "\" уже занят; ничего не изменено");
  }
  // Asked only after the login and the name have passed, so nobody types a password for a command
  // that is then refused.
  const auto [password, generated] = askPassword();
  TUserDBRec user;
  user.UID = newUID(file.editor());
  user.Login = options.login;
  // Only the hash goes into the file; the password itself stays in this function.
  user.Password = hashPassword(password);
  user.DisplayName = name;
  file.editor().add(user);
  file.save();
  out << "Добавлена учётная запись \"" << options.login << "\" (" << name << ") в " << file.path()
      << ".\n";
  // Shown after the save, so a password that never reached the file is not handed out.
  if (generated)
    out << "Пароль: " << password << "\nОн показан один раз; сообщите его владельцу.\n";
  reportWhenEffective(baseDir, out);
  return 0;
}

int passwd(const std::string& baseDir, const Options& options, std::ostream& out) {
  UsersFile file(baseDir);
  const std::size_t index = file.indexOf(options.login);
  std::optional<SessionEdit> sessions;
  // Taken before the password is asked for and before the file changes: with a server running, the
  // command refuses while everything is still as it was. The optional outlives this block and
  // keeps the lock to the end of the function.
  if (options.signOut) sessions.emplace(baseDir);
  const auto [password, generated] = askPassword();
  file.editor().setMember(index, "Password", hashPassword(password));
  file.save();
  out << "Пароль учётной записи \"" << options.login << "\" изменён.\n";
  if (generated)
    out << "Пароль: " << password << "\nОн показан один раз; сообщите его владельцу.\n";
  if (sessions) {
    // Follows the save, so if writing the new password fails, the sessions stay open. The index
    // still fits, as no entry was added or removed.
    const int closed = sessions->closeSessionsOf(file.editor().users()[index].UID);
    out << "Закрыто открытых сеансов: " << closed << ".\n";
    // No need to ask serverRuns here: SessionEdit could only be constructed because no server was
    // running.
    out << "Изменение вступит в силу при следующем запуске сервера.\n";
  } else {
    reportWhenEffective(baseDir, out);
  }
  return 0;
}

int rename(const std::string& baseDir, const Options& options, std::ostream& out) {
  UsersFile file(baseDir);
  const std::size_t index = file.indexOf(options.login);
  checkText(*options.name, "имя");
  // Changes the display name alone. Login and UID stay, so open sessions still belong to the
  // account and no lock is needed.
  file.editor().setMember(index, "DisplayName", *options.name);
  file.save();
  out << "Учётная запись \"" << options.login << "\" теперь называется \"" << *options.name
      << "\".\n";
  reportWhenEffective(baseDir, out);
  return 0;
}

int remove(const std::string& baseDir, const Options& options, std::ostream& out) {
  UsersFile file(baseDir);
  const std::size_t index = file.indexOf(options.login);
  // Before any change, so that a running server stops the command while the account is still in
  // the file.
  SessionEdit sessions(baseDir);
  // A copy, taken now because after the removal this index no longer stands for the account.
  const std::string uid = file.editor().users()[index].UID;
  file.editor().remove(index);
  file.save();
  const int closed = sessions.closeSessionsOf(uid);
  out << "Учётная запись \"" << options.login << "\" удалена; закрыто открытых сеансов: " << closed
      << ".\nИзменение вступит в силу при следующем запуске сервера.\n";
  return 0;
}

int list(const std::string& baseDir, std::ostream& out) {
  UsersFile file(baseDir);
  const auto& users = file.editor().users();
  if (users.empty()) {
    out << "Учётных записей нет. Добавьте: tilara-server user add ЛОГИН --name \"Имя\"\n";
    return 0;
  }
  for (const auto& user : users) {
    out << user.Login << "\t" << user.DisplayName << "\tUID " << user.UID;
    // A value without the argon2id prefix is taken for a plain-text password. The line gets a
    // remark, but the value itself is not printed.
    if (!user.Password.starts_with("$argon2id$")) out << "\t(пароль хранится открытым текстом)";
    out << "\n";
  }
  return 0;
}

}  // namespace

int userCommand(const std::string& baseDir, const std::vector<std::string>& args, std::ostream& out,
                std::ostream& err) {
  Options options;
  try {
    options = parseOptions(args);
  } catch (const std::invalid_argument& e) {
    err << "tilara-server user: " << e.what() << "; см. tilara-server --help\n";
    return 2;
  }
  // Kept apart from the parsing above because std::invalid_argument is a std::logic_error: bad
  // usage must give code 2 there, while the same type thrown by an action is passed on to the
  // caller.
  try {
    if (options.action == "add") return add(baseDir, options, out);
    if (options.action == "passwd") return passwd(baseDir, options, out);
    if (options.action == "rename") return rename(baseDir, options, out);
    if (options.action == "remove") return remove(baseDir, options, out);
    if (options.action == "list") return list(baseDir, out);
    err << "tilara-server user: неизвестное действие \"" << options.action
        << "\"; см. tilara-server --help\n";
    return 2;
  } catch (const std::logic_error&) {
    throw;  // a fault of this program, not of the file
  } catch (const EJSONParseError& e) {
    err << "tilara-server user: config/users.json не разобран, ничего не изменено. Исправьте файл "
           "вручную.\n  "
        << e.what() << "\n";
  } catch (const EConvertError& e) {
    err << "tilara-server user: в config/users.json неподходящее значение, ничего не изменено. "
           "Исправьте файл вручную.\n  "
        << e.what() << "\n";
  } catch (const std::exception& e) {
    // Refusals arrive here too, being runtime errors, and their text is shown as it stands. Like
    // the two handlers above, this one falls through to exit code 1.
    err << "tilara-server user: " << e.what() << "\n";
  }
  return 1;
}

}  // namespace tilara
