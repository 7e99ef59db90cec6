// `tilara-server user ...`: accounts in config/users.json managed from the command line.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace tilara {

// Runs `user` with `args` (the words after "user") on the folder `baseDir`: add, passwd, rename,
// remove or list. Passwords come from standard input (see the help text). Reports on `out`,
// refusals on `err`; returns the process exit code (0 done, 1 refused or failed, 2 bad usage).
int userCommand(const std::string& baseDir, const std::vector<std::string>& args, std::ostream& out,
                std::ostream& err);

}  // namespace tilara
