// `tilara-server service install|remove|run`: the headless server as a Windows service. On other
// systems the command only says so (Linux has the systemd unit of the package).
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace tilara {

// `arguments` follow the word "service"; `serve` runs the server until a stop is requested
// (waitForTerminationSignal) and returns the program's exit code. Returns the exit code.
int serviceCommand(const std::vector<std::string>& arguments, int (*serve)(), std::ostream& out,
                   std::ostream& err);

}  // namespace tilara
